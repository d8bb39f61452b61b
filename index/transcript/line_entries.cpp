/*
 * Turns one transcript line's fields into the entries it gives, one callback per entry in order.
 * walk_line_entries picks a walk by the line's type; walk_user and walk_assistant read the message
 * content, and content_text joins a user content's text blocks. Element values point into the
 * parsed document, so they live only as long as that parse does.
 */
#include "index/transcript/line_entries.h"

namespace vellumark {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// True only for a JSON true; unlike is_non_empty, a 1 or a "yes" does not count.
bool is_true(const std::optional<element>& value) {
  bool flag = false;
  return value && value->get_bool().get(flag) == simdjson::SUCCESS && flag;
}

void walk_user(const EntryFields& fields, const std::function<void(const LineEntry&)>& on_entry) {
  if (is_non_empty(fields.is_meta)) return;
  object message;
  element content;
  if (!fields.message || fields.message->get_object().get(message) != simdjson::SUCCESS ||
      message.at_key("content").get(content) != simdjson::SUCCESS) {
    return;
  }
  // Each tool_result block becomes a "result" before the line's text entry. The count needs its
  // own pass because only_result depends on the total: one result block gives only_result true,
  // while two give false on both.
  if (array blocks; content.get_array().get(blocks) == simdjson::SUCCESS) {
    auto is_result = [](element block) {
      object o;
      return block.get_object().get(o) == simdjson::SUCCESS && non_empty_text(o.at_key("type")) == "tool_result";
    };
    size_t results = 0;
    for (element block : blocks) results += is_result(block);
    for (element block : blocks) {
      if (is_result(block)) on_entry(LineEntry{.kind = EntryKind::result, .value = block, .only_result = results == 1});
    }
  }
  // Content made only of tool_result blocks joins to "" and gives nothing more. The entry's text
  // views this local string and its prompt the local optional, so both are valid only during
  // on_entry.
  std::string text = content_text(content);
  if (text.empty()) return;
  std::optional<std::string> prompt = prompt_text(fields, content);
  // A compact summary wins even where the prompt rule would count the text; the interruption test
  // is reached only when prompt_text gave no value.
  EntryKind kind = is_true(fields.is_compact_summary)                     ? EntryKind::compaction
                   : prompt                                               ? EntryKind::prompt
                   : strip_leading_space(text).starts_with("[Request interrupted") ? EntryKind::interruption
                                                                                   : EntryKind::note;
  LineEntry entry{.kind = kind, .value = content, .text = text};
  if (prompt) entry.prompt = *prompt;
  on_entry(entry);
}

void walk_assistant(const EntryFields& fields, const std::function<void(const LineEntry&)>& on_entry) {
  object message;
  element content;
  if (!fields.message || fields.message->get_object().get(message) != simdjson::SUCCESS ||
      message.at_key("content").get(content) != simdjson::SUCCESS) {
    return;
  }
  // Texts that are blank after stripping space give no reply; a text value that is not a string
  // reads as "" and is skipped the same way.
  auto reply = [&](element value, std::string_view text) {
    if (!strip_space(text).empty()) on_entry(LineEntry{.kind = EntryKind::reply, .value = value, .text = text});
  };
  // Content that is a whole string gives one reply, whose value is the content itself.
  if (std::string_view whole; content.get_string().get(whole) == simdjson::SUCCESS) return reply(content, whole);
  array blocks;
  if (content.get_array().get(blocks) != simdjson::SUCCESS) return;
  // Blocks that are not objects, and blocks of any other type, give no entry.
  for (element value : blocks) {
    object block;
    if (value.get_object().get(block) != simdjson::SUCCESS) continue;
    std::string_view type = non_empty_text(block.at_key("type"));
    if (type == "text") {
      element said;
      if (block.at_key("text").get(said) == simdjson::SUCCESS) reply(said, text(said).value_or(std::string_view()));
    } else if (type == "tool_use") {
      on_entry(LineEntry{.kind = EntryKind::call, .value = value});
    }
  }
}

}  // namespace

// Lines of any other type, and system lines of another subtype, give no entry.
void walk_line_entries(const EntryFields& fields, const std::function<void(const LineEntry&)>& on_entry) {
  std::string_view type = non_empty_text(fields.type);
  if (type == "user") {
    walk_user(fields, on_entry);
  } else if (type == "assistant") {
    walk_assistant(fields, on_entry);
  } else if (type == "system" && non_empty_text(fields.subtype) == "compact_boundary") {
    // A boundary carries no value and no text.
    on_entry(LineEntry{.kind = EntryKind::compaction});
  }
}

std::string content_text(element content) {
  std::string_view s;
  if (content.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  std::string joined;
  array blocks;
  if (content.get_array().get(blocks) != simdjson::SUCCESS) return joined;
  for (element block_value : blocks) {
    object block;
    if (block_value.get_object().get(block) != simdjson::SUCCESS) continue;
    std::string_view type = non_empty_text(block.at_key("type"));
    // Text blocks whose text is empty or not a string, and blocks of other types, add no piece, so
    // no blank line is joined; e.g. [text "a", image, text "b"] gives "a\n[image]\nb".
    std::string_view piece = type == "text" ? non_empty_text(block.at_key("text")) : type == "image" ? "[image]" : "";
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += piece;
  }
  return joined;
}

}  // namespace vellumark
