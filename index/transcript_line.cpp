/*
 * Parses one transcript line into a JSON object, retrying once on repaired UTF-8, and reads a flag
 * value the loose way transcripts use.
 */
#include "index/transcript_line.h"

#include "common/text.h"

namespace vellumark {

bool parse_line_object(LineParser& p, std::string_view line, simdjson::dom::object& object) {
  simdjson::dom::element root;
  // The false tells simdjson not to copy the line into its own padded buffer; it reads the
  // caller's bytes directly, which is why the padding after the line is required.
  simdjson::error_code error = p.parser.parse(line.data(), line.size(), false).get(root);
  if (error == simdjson::UTF8_ERROR) {
    p.repaired = simdjson::padded_string(repair_utf8(line));
    error = p.parser.parse(p.repaired).get(root);
  }
  return error == simdjson::SUCCESS && root.get_object().get(object) == simdjson::SUCCESS;
}

bool is_non_empty(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE: return false;
    case simdjson::dom::element_type::BOOL: return bool(value.get_bool());
    case simdjson::dom::element_type::INT64: return int64_t(value.get_int64()) != 0;
    case simdjson::dom::element_type::UINT64: return uint64_t(value.get_uint64()) != 0;
    case simdjson::dom::element_type::DOUBLE: return double(value.get_double()) != 0;
    // A string counts by length alone, so "0" and "false" are non-empty, while the numbers 0 and
    // 0.0 are not.
    case simdjson::dom::element_type::STRING: return !std::string_view(value.get_string()).empty();
    case simdjson::dom::element_type::ARRAY: return simdjson::dom::array(value.get_array()).size() != 0;
    case simdjson::dom::element_type::OBJECT: return simdjson::dom::object(value.get_object()).size() != 0;
  }
  return false;
}

}  // namespace vellumark
