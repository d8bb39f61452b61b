// The session map: every indexed session's summary by id, in the order the
// sessions were first indexed, which is the order of every list reply. The
// pass alone changes it; the endpoints, the assistant and the conversation
// reader read it through the functions below.
//
// Locking: one mutex inside, held only to copy, add, remove or look up
// entries, never while a caller's code runs. Summaries are never changed once
// in the map, so a caller may share the ones it copied after the lock is let
// go.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/ordered_map.h"
#include "index/digest/summary.h"

namespace vellumark {

using SessionMap = OrderedMap<Summary>;

// Puts `summary` as session `id`'s: in its place when the id is there, last
// when it is new. True when it was new.
bool put_session(const std::string& id, Summary summary);

// Drops every session whose id is not in `ids`; the rest keep their order.
// Gives the number of sessions left.
size_t keep_only_sessions(const std::unordered_set<std::string_view>& ids);

// Puts the sessions from place `first` on in the order of `places`, one for
// each of them, lowest first; ties and those before `first` keep theirs.
void order_sessions_from(size_t first, const std::vector<size_t>& places);

// Whether session `id` is in the map now.
bool has_session(std::string_view id);

// Session `id`'s summary; null when it is not in the map.
Summary find_session(std::string_view id);

// For each of `ids`, whether it was in the map at one and the same moment.
std::vector<bool> have_sessions(const std::vector<std::string_view>& ids);

// A copy of the summaries, in the map's order.
std::vector<Summary> copy_summaries();

// The summaries, in the map's order, as one JSON array in the written form:
// written again only after the map changed, and shared until then.
std::shared_ptr<const std::string> summaries_text();

// Puts `map` in the place of the session map, whole, and gives back what was
// there; for a caller that sets up a world of its own, such as a test.
SessionMap exchange_session_map(SessionMap map);

}  // namespace vellumark
