/*
 * Finds one named value in a form-encoded query, decoding each name byte by byte before comparing
 * it with the name asked for.
 */
#include "api/query.h"

#include "common/text.h"

namespace vellumark {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
      // A percent escape needs both digits inside the text: "%41" becomes "A", while "%4" at the
      // end stays as two characters.
      bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // Escapes can form invalid UTF-8, so the bytes are repaired only once all are gathered.
  return repair_utf8(bytes);
}

}  // namespace

std::string query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);

    size_t equals = pair.find('=');
    // Skipping "a=" and a bare "a" lets a later "a=x" still match.
    if (equals == std::string_view::npos || equals + 1 == pair.size()) continue;
    if (form_decode(pair.substr(0, equals)) == name) return form_decode(pair.substr(equals + 1));
  }
  return {};
}

}  // namespace vellumark
