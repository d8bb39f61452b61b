/*
 * Builds transcript lines and content blocks as JSON text by joining strings. Plain text goes
 * through json_text to be escaped, while content, input and members are spliced in unchecked.
 */
#include "support/transcript_lines.h"

#include "common/json.h"

namespace vellumark::testing {

namespace {

std::string line(std::string_view type, std::string_view content_json, std::string_view members) {
  std::string out = "{\"type\": \"" + std::string(type) + "\", ";
  // Members come before the message with their own separator. Empty members add nothing, so no
  // stray comma appears.
  if (!members.empty()) out += std::string(members) + ", ";
  // The type doubles as the message role, so line("user", "\"hi\"", "") gives {"type": "user",
  // "message": {"role": "user", "content": "hi"}}.
  out += "\"message\": {\"role\": \"" + std::string(type) + "\", \"content\": " + std::string(content_json) + "}}";
  return out;
}

}  // namespace

std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

std::string user_line(std::string_view content_json, std::string_view members) {
  return line("user", content_json, members);
}

std::string prompt_line(std::string_view text, std::string_view members) {
  return user_line(json_text(text), members);
}

std::string assistant_line(std::string_view content_json, std::string_view members) {
  return line("assistant", content_json, members);
}

std::string reply_line(std::string_view text, std::string_view members) {
  // The text becomes the only element of a content array, as a text block.
  return assistant_line("[{\"type\": \"text\", \"text\": " + json_text(text) + "}]", members);
}

std::string tool_use_block(std::string_view name, std::string_view input_json, std::string_view id) {
  return "{\"type\": \"tool_use\", \"id\": " + json_text(id) + ", \"name\": " + json_text(name) +
         ", \"input\": " + std::string(input_json) + "}";
}

std::string tool_result_block(std::string_view text, bool error, std::string_view id) {
  return "{\"type\": \"tool_result\", \"tool_use_id\": " + json_text(id) + ", \"content\": " + json_text(text) +
         ", \"is_error\": " + (error ? "true" : "false") + "}";
}

}  // namespace vellumark::testing
