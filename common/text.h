// Text as this system reads it: UTF-8 in which every invalid byte sequence is
// replaced by U+FFFD (one per maximal ill-formed subpart, as the Unicode
// Standard recommends), with lines ending at LF, CR LF or a lone CR. Lengths
// and cuts count code points, never bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at s[i] and advances i; false (with i past the
// maximal ill-formed subpart) when the bytes there are not valid UTF-8.
bool decode_one(std::string_view s, size_t& i, char32_t& cp);

// `bytes` with each invalid sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Repairs `bytes` and turns CR LF and lone CR into LF.
std::string decode_text(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` holding at most `n` code points.
std::string_view cut_code_points(std::string_view text, size_t n);

// The number of code points of UTF-8 `text` (bytes that begin one).
size_t count_code_points(std::string_view text);

// `text` without Unicode white space at its start (and end).
std::string_view strip_leading_space(std::string_view text);
std::string_view strip_space(std::string_view text);

// Decodes the bytes of a JSON text: UTF-8 (a leading byte order mark
// skipped), or UTF-16 / UTF-32 when a byte order mark or the pattern of zero
// bytes among the first four shows it. No value when the bytes are not valid
// text in that encoding.
std::optional<std::string> decode_json_bytes(std::string_view bytes);

}  // namespace vellumark
