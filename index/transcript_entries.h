// Reading a transcript's entries with simdjson's DOM parser: shared by the
// digest parser and the search text, so both read a line, a text value and
// a user prompt the same way.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/line_reader.h"
#include "common/text.h"

namespace vellumark {

// The text of `value`, or no value when it is absent or not text.
inline std::optional<std::string_view> text(simdjson::dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

inline std::optional<std::string_view> text(simdjson::simdjson_result<simdjson::dom::element> value) {
  simdjson::dom::element found;
  if (std::move(value).get(found) != simdjson::SUCCESS) return std::nullopt;
  return text(found);
}

inline std::string_view non_empty_text(simdjson::simdjson_result<simdjson::dom::element> value) {
  return text(value).value_or(std::string_view());
}

// The user text of a user entry's message content: the content when it is
// text, else its "text" blocks joined by line feeds; no value when neither.
std::optional<std::string> user_text(simdjson::dom::element content);

// A line longer than this leaves the thread's parser holding memory for it;
// the parser gives it back after the file.
inline constexpr size_t kLongLine = 1 << 20;

// Reads the lines of one file as JSON objects, and skips the lines that are
// not JSON objects, as well as lines that `skip` (when given) turns away
// unparsed. A line that fails the strict read gets a second chance only where
// it can be valid all the same: invalid UTF-8 is repaired, and lone
// surrogates and too-wide integers are relaxed (relaxed_json_text).
template <typename OnEntry>
ReadOutcome read_entries(const std::string& path, OnEntry on_entry,
                         bool (*skip)(std::string_view line) = nullptr) {
  thread_local simdjson::dom::parser parser;
  struct ShrinkAfterLongLine {
    size_t longest = 0;
    ~ShrinkAfterLongLine() {
      if (longest > kLongLine && parser.allocate(kLongLine) != simdjson::SUCCESS) return;
    }
  } shrink;
  return read_lines(path, [&](std::string_view line) {
    if (skip && skip(line)) return;
    shrink.longest = std::max(shrink.longest, line.size());
    simdjson::dom::element root;
    simdjson::error_code error = parser.parse(line.data(), line.size(), false).get(root);
    simdjson::padded_string repaired;
    if (error == simdjson::UTF8_ERROR) {
      repaired = simdjson::padded_string(repair_utf8(line));
      line = std::string_view(repaired.data(), repaired.size());
      error = parser.parse(repaired).get(root);
    }
    if (error == simdjson::STRING_ERROR || error == simdjson::NUMBER_ERROR) {
      if (std::optional<std::string> relaxed = relaxed_json_text(line)) {
        repaired = simdjson::padded_string(*relaxed);
        error = parser.parse(repaired).get(root);
      }
    }
    simdjson::dom::object object;
    if (error != simdjson::SUCCESS || root.get_object().get(object) != simdjson::SUCCESS) return;
    on_entry(object);
  });
}

}  // namespace vellumark
