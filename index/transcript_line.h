// One transcript line as every reader of transcripts takes it: invalid UTF-8
// is repaired before the line is parsed, and a line that is not a JSON
// object (not JSON at all, or another kind of value) is passed over.
#pragma once

#include <simdjson.h>

#include <string_view>

namespace vellumark {

// A parser and the room for a repaired line; the object it gives lives until
// the next parse with the same LineParser.
struct LineParser {
  simdjson::dom::parser parser;
  simdjson::padded_string repaired;
};

// True, with `object` set, when `line` (followed in memory by kLinePadding
// readable bytes, as read_lines hands it over) is a JSON object.
bool parse_line_object(LineParser& p, std::string_view line, simdjson::dom::object& object);

// As transcripts' flags are read: any value but null, false, 0, "", [] and {}.
bool is_non_empty(simdjson::dom::element value);

}  // namespace vellumark
