// GET /api/search?q=<text>[&limit=<n>][&offset=<n>][&order=newest][&project=<folder>][&from=<date>][&to=<date>][&ids=<id>,...]:
// sessions ranked best first for the words of q (index/search/query.h), or
// the most recent first with order=newest,
// after the first `offset` of them (0 when absent), only those of `ids` when
// it is given (the page's live facet: the sessions it knows to run; "ids=,"
// for none),
//   {"results": [{"id", "score", "cwd", "ended", "nPrompts",
//                 "hits": [{"where", "prompt", "entry", "t", "snippet", "marks": [[start, end], ...]}]}],
//    "total": sessions matched, "complete": false while the first index pass runs,
//    "suggestion": q with its misspelt words put right (search.h's
//                  suggest_query) when fewer than kFewMatches matched, else null,
//    "partial": true when the search reached kSearchTime: the results and
//               total are of the sessions ranked by then, and a result may
//               lack its hits}
// "marks" are the matched ranges of the snippet in UTF-16 code units, so a
// page marks them without reading the snippet as HTML; "prompt" is the
// number of the prompt a hit is in or follows (0: none), "entry" the
// conversation's entry it lies in (index/transcript/line_entries.h; null for
// the title, the folder, a branch and a subagent's words). 400 with {"error"}
// for a missing q, one over kMaxQueryBytes, a limit that is not a whole
// number from 1, an offset that is not a whole number, or a q beyond the
// index's bounds (index/search/query.h); a limit over kMaxLimit is read as
// kMaxLimit. 503 {"error": "busy"} when too many searches wait already
// (index/search/search.h). A search whose client has gone stops, unanswered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

inline constexpr size_t kMaxQueryBytes = 1000;
inline constexpr size_t kDefaultLimit = 20;
inline constexpr size_t kMaxLimit = 200;
inline constexpr size_t kFewMatches = 3;
// With the time to write the reply, a search answers within about a second
// however much it asks for.
inline constexpr auto kSearchTime = std::chrono::milliseconds(800);

Reply get_search(std::string_view query, const std::function<bool()>& client_gone = {});

}  // namespace vellumark
