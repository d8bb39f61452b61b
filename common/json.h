// JSON values as this system holds them, and the one form in which it writes
// them. Objects keep their members in insertion order; numbers keep the kind
// they were read with (100 stays whole, 1e2 is a double).
//
// The written form is one line: ", " and ": " between items, ASCII only
// (\uXXXX escapes in lowercase, surrogate pairs above U+FFFF), and doubles in
// their shortest round-trip form, always with a point or an exponent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark {

struct Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<std::pair<std::string, Json>>;

struct Json {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, JsonArray, JsonObject> value;

  Json() : value(nullptr) {}
  Json(std::nullptr_t) : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(int i) : value(int64_t{i}) {}
  Json(int64_t i) : value(i) {}
  Json(uint64_t i) : value(static_cast<int64_t>(i)) {}
  Json(double d) : value(d) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(std::string_view s) : value(std::string(s)) {}
  Json(JsonArray a) : value(std::move(a)) {}
  Json(JsonObject o) : value(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  bool is_string() const { return std::holds_alternative<std::string>(value); }
  bool is_array() const { return std::holds_alternative<JsonArray>(value); }
  bool is_object() const { return std::holds_alternative<JsonObject>(value); }

  // Pointers into the value, or null when it is of another kind.
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const JsonArray* array() const { return std::get_if<JsonArray>(&value); }
  const JsonObject* object() const { return std::get_if<JsonObject>(&value); }
  JsonObject* object() { return std::get_if<JsonObject>(&value); }

  // The member `key` of an object; null when absent or not an object.
  const Json* get(std::string_view key) const;

  // Sets `key` of an object: replaces the value in its place, or appends.
  void set(std::string_view key, Json member);

  // Present and not null, false, 0, "", [] or {}.
  bool non_empty() const;
};

// A member's text when it is a non-empty text, else empty.
std::string_view text_of(const Json* value);

// A member's whole number when it is one, else `fallback`.
int64_t integer_of(const Json* value, int64_t fallback);

// Appends `value` in the written form.
void write_json(std::string& out, const Json& value);
void write_json_string(std::string& out, std::string_view utf8);

// The written form a piece at a time, straight into `out`, for a text too
// large to build as a Json first (a reply of every session): building the
// tree cost more than writing it. Pieces go in the order they are written,
// each member's name just before its value; the writer puts the separators,
// so its text is the one write_json gives for the same tree.
struct JsonWriter {
  std::string& out;
  std::vector<bool> has_items{};  // one per array or object open, innermost last
  bool named = false;             // a member's name is written and its value not yet
};

void json_begin_object(JsonWriter& w);
void json_end_object(JsonWriter& w);
void json_begin_array(JsonWriter& w);
void json_end_array(JsonWriter& w);
void json_name(JsonWriter& w, std::string_view name);
void json_value(JsonWriter& w, const Json& value);
// A string value, written without making a Json of it.
void json_text(JsonWriter& w, std::string_view utf8);

std::string to_json_text(const Json& value);

// A JSON string as write_json_string wrote it, read back; no value when it is
// not a JSON string. One without an escape is taken as it stands, unchecked:
// for files whose checksum says this program wrote them.
std::optional<std::string> written_json_string(std::string_view field);

// Valid JSON that a strict reader refuses, made readable: each lone
// surrogate escape (a high one without its low half, or a low one alone)
// becomes \ufffd, each integer too wide for 64 bits is written as the
// nearest double, and a number beyond any double (1e400) becomes a string
// of its text, so that the value it stands in keeps its other members. No
// value when the text holds neither. Invalid JSON
// stays invalid. Readers try this only after a strict read failed on a
// string or a number, so valid text pays nothing for it.
std::optional<std::string> relaxed_json_text(std::string_view text);

// Parses UTF-8 JSON text; no value when it is not valid JSON. Lone
// surrogates and integers beyond 64 bits are read as relaxed_json_text says.
std::optional<Json> parse_json(std::string_view text);

// As parse_json, but of a top-level object only the members whose key
// `keep` accepts are built; the whole text is still checked.
std::optional<Json> parse_json(std::string_view text, bool (*keep)(std::string_view key));

}  // namespace vellumark
