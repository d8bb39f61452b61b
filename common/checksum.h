// A 64-bit checksum that finds a damaged or cut-short file, not a forged one.
// The value depends on the machine's byte order: a file is checked where it
// was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

uint64_t checksum(std::string_view bytes);

// The checksum as sixteen lowercase hex digits.
std::string checksum_text(std::string_view bytes);

// A file of lines under a one-line JSON header that names what the lines
// are and carries their checksum:
//   {<fields>, "checksum": "<16 hex digits>"}\n<lines>
// where `fields` are the header's other members ("format", "version", ...).
// A file whose header is not exactly the one its reader expects (another
// format or version, or lines damaged or cut short) is not read at all.
std::string checked_text(std::string_view fields, std::string_view lines);

// The lines of `text` when its header is the one `fields` and those lines
// make; nullopt otherwise.
std::optional<std::string_view> checked_lines(std::string_view text, std::string_view fields);

}  // namespace vellumark
