// A 64-bit checksum that finds a damaged or cut-short file, not a forged one.
// The value depends on the machine's byte order: a file is checked where it
// was written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark {

uint64_t checksum(std::string_view bytes);

// The checksum as sixteen lowercase hex digits.
std::string checksum_text(std::string_view bytes);

}  // namespace vellumark
