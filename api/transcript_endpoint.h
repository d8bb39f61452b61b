// GET /api/transcript/<id>: a session's conversation read from its
// transcript (entries as index/conversation/conversation.h describes them), a page at a
// time. It changes nothing.
//
// Query members, each a decimal whole number unless said otherwise:
//   agent   a subagent run's id: read that run's transcript instead
//   from    the first entry of the page (default 0; at most the total)
//   prompt  the page begins at this prompt instead (0 is the first)
//   limit   entries in the page (default 100, 1 to 1,000)
//   entry   instead of a page, this one entry whole: a call with its input,
//           a result with all its text
//   find    (text) instead of a page, the numbers of the entries that hold
//           these words (find_in_conversation), in order
// A page is {"id", "agentId" (or null), "total" (entries), "prompts"
// (counted prompts), "from", "entries": [...]}; one entry is {"id",
// "agentId", "total", "entry"}; a find is {"id", "agentId", "total",
// "matches": [...]}.
//
// 404 {"error": "not indexed"} for a session not in the index, {"error":
// "no transcript"} when its transcript cannot be read, {"error": "no such
// subagent run"}; 400 {"error": "bad paging"} for a value out of range or
// not a number.
//
// GET /api/export/<id>.md: the session's conversation as one Markdown
// document (index/conversation/export.h), text/markdown. 404 {"error": "not
// indexed"} for a session not in the index or a path not ending in ".md",
// {"error": "no transcript"} when its transcript cannot be read.
#pragma once

#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

Reply get_transcript(std::string_view path, std::string_view query);

Reply get_export(std::string_view path);

}  // namespace vellumark
