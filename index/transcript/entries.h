// Reading a transcript's entries with simdjson's DOM parser: shared by the
// digest parser and the search text, so both read a line, a text value and
// a user prompt the same way.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/line_reader.h"
#include "common/text.h"
#include "index/transcript/long_lines.h"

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

// The top-level values of an entry that its readers use, found in one walk
// over its keys. Of duplicate keys the last wins.
struct EntryFields {
  std::optional<simdjson::dom::element> type, timestamp, is_sidechain, ai_title, last_prompt, cwd, git_branch,
      version, is_meta, is_compact_summary, subtype, message;
};

EntryFields read_entry_fields(simdjson::dom::object entry);

inline std::optional<std::string_view> text(const std::optional<simdjson::dom::element>& value) {
  if (!value) return std::nullopt;
  return text(*value);
}

inline std::string_view non_empty_text(const std::optional<simdjson::dom::element>& value) {
  return text(value).value_or(std::string_view());
}

// The user text of a user entry's message content: the content when it is
// text, else its "text" blocks joined by line feeds; no value when neither.
std::optional<std::string> user_text(simdjson::dom::element content);

// What counts as a prompt: the one rule by which the digest, the search text
// and the conversation number a session's prompts, so that "prompt N" names
// the same entry in all three. A user entry (the caller has read its type)
// not flagged isMeta whose content's user text is not noise. Gives that
// text, or no value. `content` is the entry's message content.
std::optional<std::string> prompt_text(const EntryFields& entry, simdjson::dom::element content);

// True for user texts that are not prompts however they are flagged: blank
// after leading white space, or beginning with "<" (the assistant tool's own
// markup), "Caveat:" or "[Request interrupted".
bool is_noise_prompt(std::string_view text);

// A parser and the room for a repaired line; the object it gives lives until
// the next parse with the same LineParser.
struct LineParser {
  simdjson::dom::parser parser;
  simdjson::padded_string repaired;
};

// True, with `object` set, when `line` (followed in memory by kLinePadding
// readable bytes, as read_lines hands it over) is a JSON object. A line that
// fails the strict read gets a second chance only where it can be valid all
// the same: invalid UTF-8 is repaired, and lone surrogates and too-wide
// integers are relaxed (relaxed_json_text).
bool parse_line_object(LineParser& p, std::string_view line, simdjson::dom::object& object);

// As transcripts' flags are read: any value but null, false, 0, "", [] and {}.
bool is_non_empty(simdjson::dom::element value);

inline bool is_non_empty(const std::optional<simdjson::dom::element>& value) {
  return value && is_non_empty(*value);
}

// The parser for lines longer than kLongLineTurn, shared by all threads and
// kept, as the reader's shared buffer is, from file to file: used only
// within the reader's turn on that buffer, which guards it.
LineParser& long_line_parser();

// Gives back the reader's shared buffer and the long-line parser, once no
// reader holds them; a pass calls it at its end.
void give_back_long_line_memory();

// Reads the lines of one file as JSON objects (parse_line_object), those too
// long to read whole cut (read_transcript_lines), and skips the other lines.
// Each thread parses lines of up to kLongLineTurn with a parser of its own,
// kept from file to file.
template <typename OnEntry>
ReadOutcome read_entries(const std::string& path, OnEntry on_entry) {
  thread_local LineParser parser;
  return read_transcript_lines(path, 0, [&](std::string_view line, uint64_t) {
    LineParser& p = line.size() > kLongLineTurn ? long_line_parser() : parser;
    simdjson::dom::object object;
    if (parse_line_object(p, line, object)) on_entry(object);
    return true;
  });
}

}  // namespace vellumark
