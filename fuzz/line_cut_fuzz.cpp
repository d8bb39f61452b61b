// Any bytes as a line too long to read whole: the cut must come out the
// same however the line is split into pieces as it streams, stay within
// its bound, and never crash the parse that follows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/transcript/entries.h"
#include "index/transcript/long_lines.h"

namespace {

std::string cut(std::string_view line, vellumark::CutLimits limits, size_t piece) {
  vellumark::LineCut cut;
  cut.limits = limits;
  for (size_t at = 0; at < line.size(); at += piece) vellumark::feed_line_cut(cut, line.substr(at, piece));
  return std::string(vellumark::end_line_cut(cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cap and the pieces, so that small inputs
  // meet every limit.
  vellumark::CutLimits limits = vellumark::cut_limits(64 + data[0] * 16u);
  size_t piece = 1 + data[1] % 17;
  std::string_view line(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string whole = cut(line, limits, line.size() ? line.size() : 1);
  if (cut(line, limits, piece) != whole) std::abort();
  // Past the bound the line is ended, or given up past twice it; ending
  // adds the note and closes what is open, at most a bracket a byte made.
  if (whole.size() > 4 * limits.bound + 256) std::abort();
  vellumark::LineParser parser;
  simdjson::padded_string padded(whole);
  simdjson::dom::object object;
  vellumark::parse_line_object(parser, std::string_view(padded.data(), padded.size()), object);
  return 0;
}
