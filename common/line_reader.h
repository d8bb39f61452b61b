// Streams a regular file line by line without holding it whole: lines end at
// LF, CR LF or a lone CR, and each is handed over as raw bytes (the caller
// repairs its UTF-8). Anything but a regular file (a FIFO, a device, a
// directory) cannot be opened, and never blocks the reader; a file is read up
// to the size it had when opened, so one that keeps growing still ends.
// Memory grows only with the longest line, and only while its file is read;
// across threads, one reader at a time holds a line of more than a few MB
// (the others wait for it at their own first such line), and `on_line` runs
// under that turn, so it may hold memory of the line's size.
//
// Every line handed to `on_line` is followed in memory by at least
// kLinePadding readable bytes, so a SIMD JSON parser may read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vellumark {

inline constexpr size_t kLinePadding = 64;

enum class ReadOutcome {
  cannot_open,  // nothing was read: missing, unreadable or not a regular file
  failed,       // lines before the failure were handed over
  complete,
};

ReadOutcome read_lines(const std::string& path,
                       const std::function<void(std::string_view line)>& on_line);

// As read_lines, from byte `from` (which should be where a line begins),
// handing over each line's byte offset too; stops early, as complete, when
// `on_line` returns false.
ReadOutcome read_lines_from(const std::string& path, uint64_t from,
                            const std::function<bool(std::string_view line, uint64_t offset)>& on_line);

}  // namespace vellumark
