/*
 * Turns Json trees into the one-line written form and reads JSON text back into trees. Writing
 * goes through JsonWriter: json_value walks a tree and calls the same begin/end/name/text pieces a
 * caller can use directly. The writer's has_items stack and named flag decide every separator, so
 * the text is identical either way. Reading hands the text to simdjson, and from_element copies
 * the parsed DOM into Json. When simdjson refuses a string or a number, relaxed_json_text rewrites
 * the text and it is parsed once more.
 */
#include "common/json.h"

#include <simdjson.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellumark {

// A linear scan in insertion order. With duplicate keys, the first member named `key` is the one
// returned.
const Json* Json::get(std::string_view key) const {
  if (const JsonObject* members = object()) {
    for (const auto& [name, member] : *members) {
      if (name == key) return &member;
    }
  }
  return nullptr;
}

// std::get throws std::bad_variant_access when the value is not an object. A matching member keeps
// its position. With duplicate keys, only the first one is replaced.
void Json::set(std::string_view key, Json member) {
  JsonObject& members = std::get<JsonObject>(value);
  for (auto& [name, existing] : members) {
    if (name == key) {
      existing = std::move(member);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(member));
}

// Numbers count as empty only when they compare equal to zero. So -0.0 is empty, while NaN is not,
// because NaN != 0 is true.
bool Json::non_empty() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          return v != 0;
        } else {
          return !v.empty();
        }
      },
      value);
}

std::string_view text_of(const Json* value) {
  if (value == nullptr) return {};
  const std::string* s = value->string();
  return s ? std::string_view(*s) : std::string_view();
}

// Only the int64 kind counts as a whole number. A double such as 1e2 yields `fallback`.
int64_t integer_of(const Json* value, int64_t fallback) {
  if (value != nullptr) {
    if (const int64_t* i = std::get_if<int64_t>(&value->value)) return *i;
  }
  return fallback;
}

// ---- writing -------------------------------------------------------------

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; the text is valid UTF-8 by the time it
// reaches the writer, but a stray byte is written as U+FFFD, never dropped.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the count of continuation bytes. A sequence that would run past the end of
  // `s` becomes U+FFFD and advances only one byte.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For "é" (C3 A9), extra is 1 and the mask is 0x1F, so cp is
  // 3, then (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded again on
      // the next call.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // Every byte from 0x80 up and every control byte stays false, so each one leaves the run and is
  // escaped below.
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain bytes in one go; a table tells them apart in one
    // look per byte, which writing replies of many rows spends most on.
    size_t run = i;
    while (run < s.size() && kPlainBytes[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    char32_t cp = next_code_point(s, i);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out += '"';
}

namespace {

void write_json_double(std::string& out, double value) {
  // NaN and the infinities are written as the bare words NaN, Infinity and -Infinity.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Zero is handled on its own so that the sign of -0.0 is kept in the text.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The fewest digits that read back as the same value: plain decimals for
  // exponents from -4 to 15 (with ".0" when whole), beyond them scientific
  // notation with a signed exponent of two digits or more (1.5e+16, 1e-05).
  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip. For example,
  // 1234.5 becomes "1.2345e+03", which splits into digits "12345" and exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  char digit_buf[32];  // at most 17 digits
  size_t n_digits = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digit_buf[n_digits++] = c;
  }
  std::string_view digits(digit_buf, n_digits);
  std::string_view exponent_text = sci.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    // A negative exponent puts zeros after the point. 0.015 arrives as digits "15" with exponent
    // -2 and is written "0." + "0" + "15".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      out.append(exponent + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits. For "12345" with exponent 3, this writes "1234.5".
      out.append(digits, 0, exponent + 1);
      out += '.';
      out.append(digits, exponent + 1, std::string::npos);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  char exp_buf[16];
  // %02d pads the exponent to at least two digits, giving 1e-05 and 1.5e+16.
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_buf;
}

}  // namespace

namespace {

// Before a value or a member's name: the separator from the item before it,
// if any. A value after its member's name follows the name's ": ".
void start_item(JsonWriter& w) {
  // A value right after its name takes no separator, and clearing the flag here consumes it. With
  // no open container the item is top-level and gets no separator. Otherwise ", " goes before
  // every item but the first of the innermost container.
  if (w.named) {
    w.named = false;
    return;
  }
  if (w.has_items.empty()) return;
  if (w.has_items.back()) w.out += ", ";
  w.has_items.back() = true;
}

// A bracket counts as an item of its parent before it pushes its own level.
void open(JsonWriter& w, char bracket) {
  start_item(w);
  w.out += bracket;
  w.has_items.push_back(false);
}

// Pops without checking, so each close must match an earlier open of the same kind.
void close(JsonWriter& w, char bracket) {
  w.has_items.pop_back();
  w.out += bracket;
}

}  // namespace

void json_begin_object(JsonWriter& w) { open(w, '{'); }
void json_end_object(JsonWriter& w) { close(w, '}'); }
void json_begin_array(JsonWriter& w) { open(w, '['); }
void json_end_array(JsonWriter& w) { close(w, ']'); }

void json_name(JsonWriter& w, std::string_view name) {
  start_item(w);
  write_json_string(w.out, name);
  w.out += ": ";
  // Setting named makes the following value's start_item skip the comma.
  w.named = true;
}

void json_text(JsonWriter& w, std::string_view utf8) {
  start_item(w);
  write_json_string(w.out, utf8);
}

void json_value(JsonWriter& w, const Json& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JsonArray>) {
          json_begin_array(w);
          for (const Json& item : v) json_value(w, item);
          json_end_array(w);
        } else if constexpr (std::is_same_v<T, JsonObject>) {
          json_begin_object(w);
          for (const auto& [name, member] : v) {
            json_name(w, name);
            json_value(w, member);
          }
          json_end_object(w);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json_text(w, v);
        } else {
          // Scalars write straight into `out`, so they call start_item themselves. The string
          // branch above gets it through json_text.
          start_item(w);
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w.out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            w.out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // 24 bytes holds the longest int64 text, which is 20 characters with its sign.
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            w.out.append(buf, end);
          } else {
            write_json_double(w.out, v);
          }
        }
      },
      value.value);
}

void write_json(std::string& out, const Json& value) {
  // A fresh writer with an empty stack: the value is appended after whatever `out` already holds.
  JsonWriter w{out};
  json_value(w, value);
}

std::string to_json_text(const Json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// ---- reading -------------------------------------------------------------

namespace {

Json from_element(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array array = element.get_array();
      JsonArray items;
      items.reserve(array.size());  // the parser has counted them
      for (simdjson::dom::element item : array) items.push_back(from_element(item));
      return Json(std::move(items));
    }
    case element_type::OBJECT: {
      simdjson::dom::object object = element.get_object();
      JsonObject members;
      members.reserve(object.size());
      for (simdjson::dom::key_value_pair field : object) {
        members.emplace_back(std::string(field.key), from_element(field.value));
      }
      return Json(std::move(members));
    }
    case element_type::INT64: return Json(int64_t(element.get_int64()));
    // Json has no unsigned kind, so an integer above INT64_MAX becomes a double. For example,
    // 18446744073709551615 reads as about 1.8446744073709552e19.
    case element_type::UINT64: return Json(double(uint64_t(element.get_uint64())));
    case element_type::DOUBLE: return Json(double(element.get_double()));
    case element_type::STRING: return Json(std::string_view(element.get_string()));
    case element_type::BOOL: return Json(bool(element.get_bool()));
    case element_type::NULL_VALUE: break;
  }
  return Json();
}

}  // namespace

namespace {

// Whether the integer `digits` ("-" and digits) reads as int64 or, when not
// negative, as uint64: what the JSON reader takes as a whole number.
bool fits_64_bits(std::string_view digits) {
  const char* end = digits.data() + digits.size();
  int64_t signed_value;
  uint64_t unsigned_value;
  auto result = digits.starts_with('-') ? std::from_chars(digits.data(), end, signed_value)
                                        : std::from_chars(digits.data(), end, unsigned_value);
  // Only overflow counts as not fitting; any other outcome of from_chars is taken as fitting.
  // "-9223372036854775809" overflows int64.
  return result.ec != std::errc::result_out_of_range;
}

}  // namespace

std::optional<std::string> relaxed_json_text(std::string_view text) {
  std::string out;
  // `out` is built only from the first replacement on. Text after the last replacement is appended
  // once, at the end.
  size_t copied = 0;  // text[0, copied) is in `out`
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  auto hex4 = [&](size_t at, unsigned& unit) {
    if (at + 4 > text.size()) return false;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
    // Exactly four hex digits are required: a shorter match leaves `end` before at + 4.
    return ec == std::errc() && end == text.data() + at + 4;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        unsigned unit = 0, low = 0;
        if (text[i + 1] != 'u' || !hex4(i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
          i += 2;
          continue;
        }
        bool paired = unit < 0xDC00 && text.substr(i + 6, 2) == "\\u" && hex4(i + 8, low) &&
                      low >= 0xDC00 && low <= 0xDFFF;
        if (!paired) replace(i, i + 6, "\\ufffd");
        i += paired ? 12 : 6;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    // Outside strings, only a minus sign or a digit starts a number. Punctuation, whitespace and
    // literals are passed over.
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    // A number: an integer beyond 64 bits is written again as the nearest
    // double, in a form that reads back exactly; a number beyond any double
    // (1e400) is kept as the text it is, the line with it.
    size_t start = i++;
    auto skip_digits = [&] {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    };
    skip_digits();
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
      integer = false;
      ++i;
      skip_digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      integer = false;
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      skip_digits();
    }
    std::string_view number = text.substr(start, i - start);
    std::string_view magnitude = number.substr(number.starts_with('-') ? 1 : 0);
    // "", "-" and leading zeros such as "012" are not JSON numbers, so they are left untouched.
    if (magnitude.empty() || (magnitude.size() > 1 && magnitude[0] == '0' && magnitude[1] != '.' &&
                              magnitude[1] != 'e' && magnitude[1] != 'E')) {
      continue;  // not a JSON number: left for the reader to refuse
    }
    // Integers within 64 bits need no change. Fractions and exponents go on only to be checked for
    // overflow.
    if (integer && fits_64_bits(number)) continue;
    // strtod, not from_chars: not every C++ library reads doubles with it
    // yet. Digits alone read the same in every locale.
    std::string whole(number);
    errno = 0;
    double nearest = std::strtod(whole.c_str(), nullptr);
    // Overflow sets ERANGE with an infinite result, and the text is quoted, so 1e400 becomes
    // "1e400". Underflow also sets ERANGE but with a finite result, so it is left alone.
    if (errno == ERANGE && std::isinf(nearest)) {
      replace(start, i, '"' + whole + '"');
    } else if (integer) {
      char form[32];
      auto written = std::to_chars(form, form + sizeof form, nearest, std::chars_format::scientific);
      replace(start, i, std::string_view(form, static_cast<size_t>(written.ptr - form)));
    }
  }
  // When nothing was replaced, a retry would fail the same way.
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<Json> parse_json(std::string_view text) { return parse_json(text, nullptr); }

std::optional<std::string> written_json_string(std::string_view field) {
  if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::nullopt;
  // Without a backslash, the bytes between the quotes are the string itself, so no parse is
  // needed.
  if (field.find('\\') == std::string_view::npos) return std::string(field.substr(1, field.size() - 2));
  std::optional<Json> value = parse_json(field);
  const std::string* text = value ? value->string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<Json> parse_json(std::string_view text, bool (*keep)(std::string_view key)) {
  // Each thread reuses its own parser and its buffers. `root` points into that parser, so the tree
  // is copied out before this call returns.
  thread_local simdjson::dom::parser parser;
  // padded_string copies the text with the trailing padding that simdjson reads past the end.
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  simdjson::error_code error = parser.parse(padded).get(root);
  // Only string and number errors get the relaxed retry; every other error fails at once.
  if (error == simdjson::STRING_ERROR || error == simdjson::NUMBER_ERROR) {
    std::optional<std::string> relaxed = relaxed_json_text(text);
    if (!relaxed) return std::nullopt;
    padded = simdjson::padded_string(*relaxed);
    error = parser.parse(padded).get(root);
  }
  if (error != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  // `keep` filters only a top-level object. Any other root, or a null `keep`, is built whole.
  if (keep == nullptr || root.get_object().get(object) != simdjson::SUCCESS) return from_element(root);
  JsonObject members;
  for (simdjson::dom::key_value_pair field : object) {
    if (keep(field.key)) members.emplace_back(std::string(field.key), from_element(field.value));
  }
  return Json(std::move(members));
}

}  // namespace vellumark
