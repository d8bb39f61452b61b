// What an entry is: the numbered items a transcript's lines give, one rule
// for the conversation, which shows them, and the search text, whose hits
// name the entry they lie in so that opening a hit lands on it. Entries are
// numbered from 0 in a transcript's own order; a line that is not a JSON
// object gives none.
//
// A user line flagged isMeta gives none. Any other user line gives a
// "result" for each tool_result block of its content, in order, then one
// entry for its text (content_text) when that is not empty: a "compaction"
// when flagged isCompactSummary, else a "prompt" when the prompt rule counts
// it (prompt_text), else an "interruption" when it begins with "[Request
// interrupted", else a "note". An assistant line gives a "reply" for its
// text when its content is text, else, in order, a "reply" for each text
// block that is not blank and a "call" for each tool_use block. A system
// line of subtype "compact_boundary" gives a "compaction".
#pragma once

#include <simdjson.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "index/transcript/entries.h"

namespace vellumark {

enum class EntryKind { prompt, note, interruption, reply, call, result, compaction };

struct LineEntry {
  EntryKind kind = EntryKind::note;
  // result, call: the content block; reply: its text's element; the user's
  // kinds: the message content; a compaction's boundary: none.
  std::optional<simdjson::dom::element> value{};
  std::string_view text{};                   // reply and the user's kinds: the text shown
  std::optional<std::string_view> prompt{};  // the text by the prompt rule when it counts one
  bool only_result = false;                  // result: the line holds no other
};

// Calls `on_entry` for each entry the line of `fields` gives, in order.
void walk_line_entries(const EntryFields& fields, const std::function<void(const LineEntry&)>& on_entry);

// The text blocks of a content array joined by line feeds (images as
// "[image]"), or the content itself when it is text.
std::string content_text(simdjson::dom::element content);

}  // namespace vellumark
