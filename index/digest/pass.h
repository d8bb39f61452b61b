// The indexer keeps, for every transcript under PROJECTS_DIR, a digest file
// CACHE_DIR/<id>.json and a session summary in INDEX. A pass parses only the
// transcripts whose stamp (mtime seconds : size : subagent count : subagent
// bytes) differs from the one stored in the digest file.
//
// Beside the digest files, CACHE_DIR/.summaries keeps every session's summary
// with its stamp and its digest file's size and modification time, rewritten
// whole at the end of a pass that changed anything. A pass takes a summary
// from it without reading the digest file while all three still agree, and
// falls back to the digest file for any session whose entry is missing or
// disagrees, or when the file is missing, damaged or of another format.
//
// A pass runs on several worker threads, one per core (up to four): they
// take stamps while the summaries file is read, then parse the changed
// transcripts, largest first; the thread that called index_all puts the
// outcomes into INDEX one at a time, in listing order, so INDEX and every
// reply keep the listing order of a pass on one thread.
//
// INDEX is guarded by INDEX_LOCK, held only to copy, add or remove entries;
// summaries are never changed once in INDEX, so readers may share them after
// releasing the lock. PROGRESS is written by the running pass one field at a
// time and read without a lock. At most one pass runs at once. A session
// whose digest file could not be written (a read-only or full cache) is
// remembered, under a lock of its own, with its transcript's path, so that it
// can still be opened (unstored_digest) and is parsed again only when its
// stamp changes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/ordered_map.h"
#include "index/digest/summary.h"

namespace vellumark {

// Session id → summary, in the order the sessions were first indexed.
using SessionIndex = OrderedMap<Summary>;

struct Progress {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> indexing{false};
  std::atomic<bool> initial{true};  // no pass has run to its end yet
};

extern SessionIndex INDEX;
extern std::mutex INDEX_LOCK;
extern Progress PROGRESS;

// One index pass. Returns at once when another pass is running. May throw
// (std::bad_alloc on a transcript too big for memory, say); INDEX then keeps
// what the pass had put in, the pass is over, and the next one starts again.
void index_all();

// The same with `workers` worker threads; 0 means one per core.
void index_all(unsigned workers);

// index_all for a caller with no one to tell: a pass that throws is let go,
// and the refresher's next turn tries again.
void index_all_quietly();

// Runs a pass every REFRESH_SECS, unless one is running. Never returns.
[[noreturn]] void refresher();

// "<number of subagent transcripts>:<their total size in bytes>".
std::string _subagent_stamp(const std::string& path);

// The stamp of the transcript at `path`, or empty when its status cannot be
// read. `may_have_subagents` false (the listing showed no folder for them)
// spares looking for its subagent transcripts.
std::string stamp_of(const std::string& path, bool may_have_subagents = true);

// CACHE_DIR/<id>.json
std::string digest_path(std::string_view id);

// The progress record: done, total, indexing, initial.
Json progress_json();

// A copy of INDEX's summaries, in INDEX order.
std::vector<Summary> copy_summaries();

// INDEX's summaries, in INDEX order, as one JSON array in the written form:
// written again only after INDEX changed, and shared until then.
std::shared_ptr<const std::string> summaries_text();

// Puts `index` in the place of INDEX, whole, and gives back what was there;
// for a caller that sets up a world of its own, such as a test.
SessionIndex exchange_index(SessionIndex index);

// For a session whose digest file could not be stored by the last pass that
// parsed it: its digest, parsed now, with "_stamp". No value for any other
// session, or when its transcript can no longer be read.
std::optional<Json> unstored_digest(const std::string& id);

}  // namespace vellumark
