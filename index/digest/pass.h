// The pass: for every transcript under PROJECTS_DIR, a digest file (see
// digest_files.h) and the session's summary in the session map (see
// session_map.h). A pass parses only the transcripts whose stamp (stamp.h)
// differs from the one stored in the digest file, and takes every other
// summary from the summaries file (summaries_file.h) or, where that cannot
// answer, from the digest file.
//
// A pass runs on several worker threads, one per core (up to four): they
// take stamps while the summaries file is read, then parse the changed
// transcripts, newest first; the thread that called index_all puts each
// outcome into the session map as it comes, so a first start lists the
// newest sessions soonest, and once all are in puts the new ones in listing
// order, so the map and every reply keep the listing order of a pass on one
// thread.
//
// At most one pass runs at once. The progress record is written by the
// running pass one field at a time and read without a lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/json.h"
#include "index/transcript/watch.h"

namespace vellumark {

// One index pass. Returns at once when another pass is running. May throw
// (std::bad_alloc on a transcript too big for memory, say); the session map
// then keeps what the pass had put in, the pass is over, and the next one
// starts again.
void index_all();

// The same with `workers` worker threads; 0 means one per core.
void index_all(unsigned workers);

// index_all for a caller with no one to tell: a pass that throws is let go,
// and the refresher's next turn tries again.
void index_all_quietly();

// The refresher: a pass every REFRESH_SECS, and as soon as a look at the
// project folders every kLookEvery finds a new session
// (index/transcript/watch.h); a pass due while another runs waits for it.
inline constexpr std::chrono::seconds kLookEvery{1};

// What the refresher knows from one look to the next; its thread's alone.
struct RefreshWatch {
  TranscriptWatch watch;
  std::chrono::steady_clock::time_point last;  // when the last pass it ran began
  bool due = false;
};

// A watch that has learned the project folders as they are now.
RefreshWatch start_watching();

// One look, every kLookEvery: runs a pass on the calling thread when one
// is due and none runs.
void refresh_turn(RefreshWatch& refresh);

// The first pass, then the refresher, on the calling thread. The folders
// are watched from before the first pass, so a session that appears during
// it is noticed. Never returns.
[[noreturn]] void index_and_refresh();

// How the passes stand: the running pass's transcripts done of its total,
// whether one runs, and whether none has run to its end yet.
struct PassProgress {
  int64_t done = 0, total = 0;
  bool indexing = false, initial = true;
};

PassProgress pass_progress();

// Whether a pass is running now.
bool pass_running();

// The progress record: done, total, indexing, initial.
Json progress_json();

// Puts `progress` in the place of the passes' record and gives back what was
// there; for a test that sets up a world of its own, never while a pass runs.
PassProgress exchange_pass_progress(PassProgress progress);

}  // namespace vellumark
