// A session's conversation as one Markdown document, to paste into an issue
// or a note: it must read well where code-hosting sites render Markdown,
// which show <details> folded and drop tags they do not know.
//
// The document: a heading with the session's title, a line naming the
// session, its folder and when it ran; then the conversation in transcript
// order. Prompts and replies are given as their own Markdown under "You" and
// "Claude" headings. Each tool call is a <details> block whose summary names
// the tool and what it did, holding its input (a shell command as shell, an
// edit as a diff, other input as JSON) and, under it, the result that
// answers it by tool use id; results longer than kExportResultCut code
// points are cut with a note of how much was left out. The assistant tool's
// own notes (slash commands, shell output) are folded blocks too; images are
// "[image]". Each subagent run a call started follows as a section of its
// own, its first prompt headed as the task it was given.
//
// It reads the transcript through the conversation's map
// (index/conversation/conversation.h), a page at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

inline constexpr size_t kExportResultCut = 4000;

// The Markdown of the indexed session `session_id`; none when the session is
// not indexed or its transcript cannot be read.
std::optional<std::string> conversation_markdown(std::string_view session_id);

}  // namespace vellumark
