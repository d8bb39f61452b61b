// Where the sessions' usage (index/digest/usage.h) lives between and during
// passes.
//
// On disk, CACHE_DIR/.usage holds every session's usage with the stamp of the
// transcript it was tallied from, rewritten whole by a pass that changed
// anything, beside the digests and by the same stamps: a session's usage is
// taken from it while its stamp holds, and its transcript is parsed again
// otherwise, as for a digest. The file names the price table it was priced
// by; a file priced by another table, damaged or of another format is read
// as empty, so every session is tallied again. Touched by the running pass
// alone.
//
// In memory, USAGE maps each session id of the session map to its usage, put in by the
// pass as it puts in the summaries. It is guarded by USAGE_LOCK, a lock of
// its own held only to put, drop or copy pointers and under which no other
// lock is taken; a session's usage is never changed once in, so readers use
// their copies after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/digest/usage.h"

namespace vellumark {

using Usage = std::shared_ptr<const SessionUsage>;

struct KeptUsage {
  std::string stamp;
  Usage usage;
};

// Session id → what the file keeps of it.
using UsageTable = std::unordered_map<std::string, KeptUsage>;

// The file's sessions; read again only when the file changed since this
// process last read or wrote it.
const UsageTable& load_usage();

// Writes the file whole, in one step. When it cannot be written the next
// pass tallies again the sessions it lacks.
void save_usage(const std::vector<std::pair<std::string, KeptUsage>>& kept);

// The file's line for one session, and back; for the file and its tests.
std::string usage_line(const std::string& id, const KeptUsage& kept);
bool read_usage_line(std::string_view line, std::string& id, KeptUsage& kept);

// ---- USAGE ---------------------------------------------------------------------

void put_usage(const std::string& id, Usage usage);

// Drops every session not in `ids`.
void keep_usage_of(const std::unordered_set<std::string_view>& ids);

// Session `id`'s usage, or null.
Usage usage_of(const std::string& id);

// Every session's usage, in no order.
std::vector<std::pair<std::string, Usage>> copy_usage();

// A number that changes whenever USAGE does, so that what was made from a
// copy of it can be kept until then: what is copied after reading the
// number is USAGE as it was then, or later.
uint64_t usage_version();

// Puts `usage` in the place of USAGE, whole, and gives back what was there;
// for a caller that sets up a world of its own, such as a test.
std::unordered_map<std::string, Usage> exchange_usage(std::unordered_map<std::string, Usage> usage);

}  // namespace vellumark
