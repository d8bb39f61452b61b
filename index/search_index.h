// Keeping the search index current, by the digests' rule of change: the
// index pass notes every transcript it meets with its stamp, and once the
// pass has published its digests, update_search_index() brings the index to
// what was noted. A transcript whose stamp differs from the one the index
// holds has its rows replaced in one transaction; a session not noted loses
// its rows. Work torn by a kill is rolled back by SQLite, and as its stamp
// was never stored the next update does it again.
//
// Shared state: the notes of the running pass (guarded by their own mutex),
// the update lock (updates run one at a time, in the order passes end) with
// the stamps the index held after the last update, and SEARCH_COMPLETE.
#pragma once

#include <atomic>
#include <string>

namespace vellumark {

// False until the first update has run to its end: search answers may miss
// sessions until then.
extern std::atomic<bool> SEARCH_COMPLETE;

// Notes one transcript of the running pass; safe from any thread.
void note_for_search(const std::string& path, const std::string& id, const std::string& stamp);

// Brings the index to the notes taken since the last update, and clears
// them. Never throws; a failure leaves the rest to the next update.
void update_search_index();

}  // namespace vellumark
