// CACHE_DIR/.summaries: every session's summary with the stamp of the
// transcript it was cut for and the mark of the digest file it was cut from,
// so that a pass takes a summary without reading the digest file while all
// three still agree. Deleting the file only costs time.
//
// Touched by the running pass alone.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/digest/summary.h"

namespace vellumark {

// A file's size and modification time: a summary kept beside a digest file is
// good only while these are unchanged. Both -1 when the file cannot be read.
struct FileMark {
  int64_t size = -1, mtime_ns = -1;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::string& file);

// The same for the file `name` in the folder open as `dir` (or AT_FDCWD).
FileMark mark_at(int dir, const char* name);

struct KeptSummary {
  std::string stamp;
  FileMark digest;
  Summary summary;
};

// Session id → what the file keeps of it.
using SummaryTable = std::unordered_map<std::string, KeptSummary>;

// The file's sessions, read on up to `workers` threads; read again only when
// the file changed since this process last read or wrote it. Empty when the
// file is missing or of another format; an entry that is damaged is left out.
const SummaryTable& load_summaries(unsigned workers);

// Writes the file whole, in one step, sessions in the order given: a reader
// sees the old file or the new one. When it cannot be written the next pass
// falls back to the digest files.
void save_summaries(const std::vector<std::pair<std::string, KeptSummary>>& kept);

}  // namespace vellumark
