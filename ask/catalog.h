// The catalog: one line per session that is not a sidechain, the text the
// assistant chooses sessions from. Lines are joined by one line feed, none
// after the last; values go in as they are, so a prompt that holds line
// feeds carries its line over several lines of text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace vellumark {

// "id:<id> | <ended date> | <cwd or ?> | title: <title> | first: <150>
// | last: <100>[ | reports: <up to four base names>] | <n> files written",
// written without line breaks of its own. Cuts count code points.
std::string catalog_line(const Json& summary);

// What the assistant can be given to read: past this, a catalog of every
// session (about 240 bytes a line) would not fit its prompt.
inline constexpr size_t kCatalogBudget = 400'000;

// The lines of the session map's summaries, newest `ended` first (an absent or empty
// `ended` last, ties in the map's order), sidechains left out. Empty when there
// is no such session. Locks the map only to copy the summaries.
//
// When those lines would pass kCatalogBudget bytes, the catalog is made of
// the sessions that the local search ranks highest for any word of
// `question`, then the most recent others, as many as fit the budget.
std::string build_catalog(std::string_view question = {});

}  // namespace vellumark
