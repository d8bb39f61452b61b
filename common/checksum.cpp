/*
 * Wraps text lines under a one-line JSON header that holds caller fields and a 64-bit checksum of
 * those lines, and checks such text on the way back. checked_text writes the header, a newline and
 * the lines; checked_lines rebuilds the header from the expected fields and returns the lines only
 * on an exact match.
 */
#include "common/checksum.h"

#include <algorithm>
#include <cstring>

namespace vellumark {

uint64_t checksum(std::string_view bytes) {
  constexpr uint64_t kMultiplier = 0xff51afd7ed558ccdULL;
  // The length is mixed into the seed, so "ab" and "ab" plus a zero byte differ despite the
  // zero-padded tail.
  uint64_t sum = 0x9e3779b97f4a7c15ULL ^ bytes.size();
  auto mix = [&](uint64_t word) {
    sum = (sum ^ word) * kMultiplier;
    sum ^= sum >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    mix(word);
  }
  uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  // Always runs, so empty input still mixes one zero word.
  mix(tail);
  return sum;
}

std::string checksum_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t sum = checksum(bytes);
  std::string text(16, '0');
  // Fills from the right, so the text is always 16 big-endian hex digits.
  for (int k = 15; k >= 0; --k, sum >>= 4) text[static_cast<size_t>(k)] = kDigits[sum & 15];
  return text;
}

namespace {

std::string header(std::string_view fields, std::string_view lines) {
  std::string text = "{";
  text += fields;
  text += ", \"checksum\": \"";
  text += checksum_text(lines);
  text += "\"}";
  return text;
}

}  // namespace

std::string checked_text(std::string_view fields, std::string_view lines) {
  std::string text = header(fields, lines);
  text += '\n';
  text += lines;
  return text;
}

std::optional<std::string_view> checked_lines(std::string_view text, std::string_view fields) {
  // With no newline the whole text is the header and the lines are empty.
  size_t header_end = std::min(text.find('\n'), text.size());
  std::string_view lines = text.substr(std::min(header_end + 1, text.size()));
  if (text.substr(0, header_end) != header(fields, lines)) return std::nullopt;
  return lines;
}

}  // namespace vellumark
