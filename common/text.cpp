/*
 * Implements the text helpers of text.h, with no shared state. decode_one is the one strict
 * decoder: repair_utf8 steps through it to swap each ill-formed run for U+FFFD, and
 * strip_leading_space and strip_space step through it to find white space. repair_utf8 first asks
 * simdjson's validator, so valid input is copied without decoding. decode_text repairs, then turns
 * CR into LF. decode_json_bytes picks an encoding from a byte order mark or from zero bytes, and
 * wide text goes through decode_wide and append_utf8.
 */
#include "common/text.h"

#include <simdjson.h>

namespace vellumark {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The lead byte sets the length and narrows the second byte's range, which turns down overlong
// forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). On failure i moves past only the
// bytes checked, so "\xE2\x82" at the end moves i by 2 and gives one failure.
bool decode_one(std::string_view s, size_t& i, char32_t& cp) {
  unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the valid range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    length = 3;
  } else if (c == 0xED) {
    length = 3, high = 0x9F;
  } else if (c == 0xF0) {
    length = 4, low = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    length = 4;
  } else if (c == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF never begin a sequence, so each is one ill-formed
    // byte.
    ++i;
    return false;
  }
  // Keeps the lead byte's payload bits: the mask is 0x1F for length 2, 0x0F for 3 and 0x07 for 4.
  cp = c & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      i += k;
      return false;
    }
    unsigned char cc = s[i + k];
    bool ok = k == 1 ? (cc >= low && cc <= high) : (cc >= 0x80 && cc <= 0xBF);
    if (!ok) {
      i += k;
      return false;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += length;
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  // Valid input skips decoding and is copied whole.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    char32_t cp;
    if (decode_one(bytes, i, cp)) {
      // Copies the original bytes rather than encoding cp again.
      out.append(bytes.data() + start, i - start);
    } else {
      out += kReplacement;
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes) {
  std::string text = repair_utf8(bytes);
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of CR LF, so the pair gives one LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view cut_code_points(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    // Takes a lead byte, then its continuation bytes; counts are right only for valid UTF-8.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

namespace {

// The characters that Unicode counts as white space.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view strip_leading_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    char32_t cp;
    // Stops at invalid bytes as well, so they are never stripped.
    if (!decode_one(text, next, cp) || !is_unicode_space(cp)) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view strip_space(std::string_view text) {
  text = strip_leading_space(text);
  // Walk forward, remembering where the last non-space character ended.
  size_t end = 0, i = 0;
  while (i < text.size()) {
    char32_t cp;
    bool valid = decode_one(text, i, cp);
    // Invalid bytes count as non-space, so they are kept at the end.
    if (!valid || !is_unicode_space(cp)) end = i;
  }
  return text.substr(0, end);
}

namespace {

// Decodes UTF-16 or UTF-32 code units of the given width and byte order.
std::optional<std::string> decode_wide(std::string_view bytes, int width, bool big_endian) {
  // Width is 2 or 4 bytes; a length that is not a whole number of units fails.
  if (bytes.size() % width != 0) return std::nullopt;
  auto unit_at = [&](size_t pos) {
    uint32_t unit = 0;
    for (int k = 0; k < width; ++k) {
      // Little-endian units are read from their last byte back.
      unsigned char b = bytes[pos + (big_endian ? k : width - 1 - k)];
      unit = (unit << 8) | b;
    }
    return unit;
  };
  std::string out;
  for (size_t pos = 0; pos < bytes.size(); pos += width) {
    uint32_t unit = unit_at(pos);
    if (width == 2 && unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one after it: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      if (pos + 2 >= bytes.size()) return std::nullopt;
      uint32_t low = unit_at(pos + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      pos += 2;
    } else if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      return std::nullopt;
    }
    append_utf8(out, unit);
  }
  return out;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> decode_json_bytes(std::string_view b) {
  using namespace std::string_view_literals;
  // UTF-32 marks come first, since FF FE 00 00 also begins with the UTF-16 mark FF FE.
  if (starts_with(b, "\x00\x00\xFE\xFF"sv)) return decode_wide(b.substr(4), 4, true);
  if (starts_with(b, "\xFF\xFE\x00\x00"sv)) return decode_wide(b.substr(4), 4, false);
  if (starts_with(b, "\xFE\xFF"sv)) return decode_wide(b.substr(2), 2, true);
  if (starts_with(b, "\xFF\xFE"sv)) return decode_wide(b.substr(2), 2, false);
  if (starts_with(b, "\xEF\xBB\xBF"sv)) b.remove_prefix(3);
  else if (b.size() >= 4) {
    // With no mark, zero bytes show the encoding: 00 xx is UTF-16BE and 00 00 UTF-32BE; xx 00 is
    // UTF-16LE unless bytes 2 and 3 are both zero, then UTF-32LE.
    if (b[0] == 0) return decode_wide(b, b[1] ? 2 : 4, true);
    if (b[1] == 0) return decode_wide(b, (b[2] || b[3]) ? 2 : 4, false);
  } else if (b.size() == 2) {
    if (b[0] == 0) return decode_wide(b, 2, true);
    if (b[1] == 0) return decode_wide(b, 2, false);
  }
  if (!is_valid_utf8(b)) return std::nullopt;
  return std::string(b);
}

size_t count_code_points(std::string_view text) {
  size_t count = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx).
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace vellumark
