/*
 * Turns a user entry's message content into its prompt text: a plain string is returned as is, and
 * an array of blocks gives its non-empty "text" pieces joined.
 */
#include "index/transcript_entries.h"

namespace vellumark {

std::optional<std::string> user_text(simdjson::dom::element content) {
  std::string_view s;
  if (content.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  simdjson::dom::array blocks;
  if (content.get_array().get(blocks) != simdjson::SUCCESS) return std::nullopt;
  // Stays empty until a first non-empty piece, so blocks with no usable text give no value rather
  // than an empty string.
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

}  // namespace vellumark
