// Keeping the search index current, by the digests' rule of change: the
// index pass notes every transcript it meets with its stamp, and hands over
// the search text of each one it parses, which a writer thread writes while
// the pass runs; once the pass has published its digests,
// finish_search_pass() brings the index to what was noted. A transcript
// whose stamp differs from the one the index holds has its rows replaced in
// one transaction; a session not noted loses its rows. Work torn by a kill is rolled back by SQLite, and as its stamp
// was never stored the next update does it again.
//
// Shared state: the update lock (writers and updates run one at a time) with
// the stamps the index held after the last update, and SEARCH_COMPLETE. A
// pass's notes and texts are its own, so a pass that begins while the last
// one's update still runs keeps to itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "index/search/text.h"

namespace vellumark {

// False until the first pass's search side has run to its end, and while
// an index found damaged waits to be built again: search answers may miss
// sessions until then.
extern std::atomic<bool> SEARCH_COMPLETE;

// A read found the index damaged: the next update builds it anew from the
// transcripts. Safe from any thread.
void search_index_damaged();

// The search side of one index pass: what it noted and handed over, and its
// writer thread.
struct SearchPass;

// Begins the search side of a pass and starts its writer. Dropping it before
// it is finished stops the writer and leaves the rest to a later pass.
std::shared_ptr<SearchPass> begin_search_pass();

// Notes one transcript of the pass; safe from any thread.
void note_for_search(SearchPass& pass, std::string path, std::string id, std::string stamp);

// Whether the pass needs the search text of a transcript it parses: not when
// the index held it at this stamp when the pass first asked (a pass that lost
// only its digests). The index's stamps are read once a pass, at that first
// question. Safe from any thread.
bool wants_search_text(SearchPass& pass, const std::string& id, const std::string& stamp);

// Hands over the search text of a transcript that the pass parsed anyway, at
// the stamp it was noted with, so that it is not read again; the writer
// writes it as it comes. Past a budget of memory it is let go, and read again
// at the end. Safe from any thread.
void hand_search_text(SearchPass& pass, const std::string& path, const std::string& id, const std::string& stamp,
                      SearchText text);

// Once the pass has published its digests: waits for the writer, then brings
// the index to the notes, reading the transcripts that were not handed over.
// Never throws; a failure leaves the rest to the next pass.
void finish_search_pass(SearchPass& pass);

}  // namespace vellumark
