// The catalog: one line per session that is not a sidechain, the text the
// assistant chooses sessions from. Lines are joined by one line feed, none
// after the last; values go in as they are, so a prompt that holds line
// feeds carries its line over several lines of text.
#pragma once

#include <string>

#include "common/json.h"

namespace vellumark {

// "id:<id> | <ended date> | <cwd or ?> | title: <title> | first: <150>
// | last: <100>[ | reports: <up to four base names>] | <n> files written",
// written without line breaks of its own. Cuts count code points.
std::string catalog_line(const Json& summary);

// The lines of INDEX's summaries, newest `ended` first (an absent or empty
// `ended` last, ties in INDEX order), sidechains left out. Empty when there
// is no such session. Holds INDEX_LOCK only to copy the summaries.
std::string build_catalog();

}  // namespace vellumark
