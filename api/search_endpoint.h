// GET /api/search?q=<text>[&limit=<n>][&project=<folder>][&from=<date>][&to=<date>]:
// sessions ranked best first for the words of q (index/search/query.h),
//   {"results": [{"id", "score", "cwd", "ended", "nPrompts",
//                 "hits": [{"where", "prompt", "t", "snippet", "marks": [[start, end], ...]}]}],
//    "total": sessions matched, "complete": false while the first index pass runs}
// "marks" are the matched ranges of the snippet in UTF-16 code units, so a
// page marks them without reading the snippet as HTML; "prompt" is the
// number of the prompt a hit is in or follows (0: none). 400 with {"error"}
// for a missing q, one over kMaxQueryBytes, or a limit that is not a whole
// number from 1; a limit over kMaxLimit is read as kMaxLimit.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

inline constexpr size_t kMaxQueryBytes = 1000;
inline constexpr size_t kDefaultLimit = 20;
inline constexpr size_t kMaxLimit = 200;

Reply get_search(std::string_view query);

}  // namespace vellumark
