/*
 * Turns transcript lines into simdjson objects and reads the entry fields and prompt text from
 * them. A line that fails with bad UTF-8 is repaired and parsed again, and one that fails on a
 * string or number is parsed again from relaxed text. The parser for long lines is shared, and its
 * memory can be handed back between uses. Prompt text comes from string or text-block content;
 * meta entries and noise prompts are skipped.
 */
#include "index/transcript/entries.h"

#include <bit>

#include "common/json.h"

namespace vellumark {

namespace {

LineParser long_lines_parser;  // guarded by the line reader's turn on its shared buffer

}  // namespace

LineParser& long_line_parser() { return long_lines_parser; }

void give_back_long_line_memory() {
  give_back_long_line_buffer([] { long_lines_parser = LineParser(); });
}

// Capacity grows to the next power of two: a 5000-byte line with capacity 4096 allocates 8192. A
// failed allocation returns false.
bool parse_line_object(LineParser& p, std::string_view line, simdjson::dom::object& object) {
  // A parser grown to each longer line in turn would map and fault its
  // buffers again for every one; its pages are touched only as a line needs
  // them, so room to spare costs nothing.
  if (line.size() > p.parser.capacity() && p.parser.allocate(std::bit_ceil(line.size())) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::element root;
  // With reallocation off, the caller's line must already have simdjson's padding readable past
  // its end.
  simdjson::error_code error = p.parser.parse(line.data(), line.size(), false).get(root);
  if (error == simdjson::UTF8_ERROR) {
    p.repaired = simdjson::padded_string(repair_utf8(line));
    // Pointing line at the repaired text means the relaxed retry below starts from the UTF-8
    // repair, not the raw bytes.
    line = std::string_view(p.repaired.data(), p.repaired.size());
    error = p.parser.parse(p.repaired).get(root);
  }
  if (error == simdjson::STRING_ERROR || error == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> relaxed = relaxed_json_text(line)) {
      p.repaired = simdjson::padded_string(*relaxed);
      error = p.parser.parse(p.repaired).get(root);
    }
  }
  // A root that parses but is not an object, such as an array, also gives false.
  return error == simdjson::SUCCESS && root.get_object().get(object) == simdjson::SUCCESS;
}

// Unknown keys are ignored, and a key that appears twice keeps its last value.
EntryFields read_entry_fields(simdjson::dom::object entry) {
  EntryFields e;
  for (simdjson::dom::key_value_pair field : entry) {
    std::string_view k = field.key;
    if (k == "type") e.type = field.value;
    else if (k == "timestamp") e.timestamp = field.value;
    else if (k == "isSidechain") e.is_sidechain = field.value;
    else if (k == "aiTitle") e.ai_title = field.value;
    else if (k == "lastPrompt") e.last_prompt = field.value;
    else if (k == "cwd") e.cwd = field.value;
    else if (k == "gitBranch") e.git_branch = field.value;
    else if (k == "version") e.version = field.value;
    else if (k == "isMeta") e.is_meta = field.value;
    else if (k == "isCompactSummary") e.is_compact_summary = field.value;
    else if (k == "subtype") e.subtype = field.value;
    else if (k == "message") e.message = field.value;
  }
  return e;
}

// JSON truthiness: null, false, zero, "", [] and {} count as empty.
bool is_non_empty(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE: return false;
    case element_type::BOOL: return bool(value.get_bool());
    case element_type::INT64: return int64_t(value.get_int64()) != 0;
    case element_type::UINT64: return uint64_t(value.get_uint64()) != 0;
    case element_type::DOUBLE: return double(value.get_double()) != 0;
    case element_type::STRING: return !std::string_view(value.get_string()).empty();
    case element_type::ARRAY: return simdjson::dom::array(value.get_array()).size() != 0;
    case element_type::OBJECT: return simdjson::dom::object(value.get_object()).size() != 0;
  }
  return false;
}

// String content is returned whole. For an array, each non-empty "text" block is joined with
// newlines and other blocks are skipped, so text "a", an image, then text "b" gives "a\nb". Any
// other type, or an array with no text, gives nullopt.
std::optional<std::string> user_text(simdjson::dom::element content) {
  std::string_view s;
  if (content.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  simdjson::dom::array blocks;
  if (content.get_array().get(blocks) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string> joined;
  for (simdjson::dom::element block : blocks) {
    simdjson::dom::object object;
    if (block.get_object().get(object) != simdjson::SUCCESS) continue;
    if (text(object.at_key("type")) != std::string_view("text")) continue;
    std::string_view piece = non_empty_text(object.at_key("text"));
    if (piece.empty()) continue;
    if (joined) {
      *joined += '\n';
      *joined += piece;
    } else {
      joined = std::string(piece);
    }
  }
  return joined;
}

bool is_noise_prompt(std::string_view text) {
  std::string_view s = strip_leading_space(text);
  return s.empty() || s.starts_with("<") || s.starts_with("Caveat:") || s.starts_with("[Request interrupted");
}

std::optional<std::string> prompt_text(const EntryFields& entry, simdjson::dom::element content) {
  // An entry with a truthy isMeta is never a prompt, whatever its content.
  if (is_non_empty(entry.is_meta)) return std::nullopt;
  std::optional<std::string> prompt = user_text(content);
  if (!prompt || is_noise_prompt(*prompt)) return std::nullopt;
  return prompt;
}

}  // namespace vellumark
