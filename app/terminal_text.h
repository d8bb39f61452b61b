// Text for a terminal: whether to colour it, how wide it is, and the forms a
// session's facts take there (local time, folders under HOME as "~").
// Colour follows the common convention: only when the output is a terminal,
// TERM is not "dumb" and NO_COLOR is unset or empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark {

// Select Graphic Rendition codes, as paint takes them.
inline constexpr const char* kBold = "1";
inline constexpr const char* kDim = "2";
inline constexpr const char* kMatch = "1;31";
inline constexpr const char* kId = "33";
inline constexpr const char* kFolder = "36";

// Whether output on descriptor `fd` gets colour.
bool colour_for(int fd);

// `text` between the escape for `sgr` and the reset when `colour`, else as it is.
std::string paint(std::string_view text, const char* sgr, bool colour);

// The columns of the terminal on `fd`; 0 when it is not one.
size_t terminal_columns(int fd);

// The columns `text` (UTF-8) takes on a terminal; a character the locale
// cannot measure counts as one.
size_t display_width(std::string_view text);

// `text` cut to at most `columns` columns, ending with "…" when cut.
std::string fit_columns(std::string_view text, size_t columns);

// An ISO timestamp ("2026-12-14T18:02:11.123Z") as local "2026-12-14 18:02";
// the text as it is when it is not one.
std::string local_time(std::string_view iso);

// `folder` with HOME at its start written "~".
std::string home_relative(std::string_view folder);

// The byte in `text` (UTF-8) at `units` UTF-16 code units from its start;
// its end when it is shorter.
size_t byte_at_utf16(std::string_view text, size_t units);

}  // namespace vellumark
