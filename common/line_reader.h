// Streams a regular file line by line without holding it whole: lines end at
// LF, CR LF or a lone CR, and each is handed over as raw bytes (the caller
// repairs its UTF-8). Anything but a regular file (a FIFO, a device, a
// directory) cannot be opened, and never blocks the reader; a file is read up
// to the size it had when opened, so one that keeps growing still ends.
// Memory grows only with the longest line, or, for a reader that bounds its
// lines (OverLongLines), with its bound. Each thread keeps a buffer of up
// to kLongLineTurn bytes from file to file; a longer line goes into one
// buffer shared by all threads, which readers take in turns, from their first
// such line to the end of its file (the others wait for it at their own first
// such line). `on_line` runs within that turn, so it may keep memory of the
// line's size for the next turn, as the shared buffer is kept, until
// give_back_long_line_buffer.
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

// Lines of a few MB are common (pasted screenshots, long tool results), and
// threads holding such lines at once still cost little; a line longer than
// this is handed over only within the reader's turn on the shared buffer, so
// that a pass on many threads holds at most one line of tens of MB.
inline constexpr size_t kLongLineTurn = 4 << 20;

enum class ReadOutcome {
  cannot_open,  // nothing was read: missing, unreadable or not a regular file
  failed,       // lines before the failure were handed over
  complete,
};

// How a reader takes lines of `cap` bytes or more: such a line is never held
// whole. Its bytes go to `feed` as they are read, in pieces, and the line
// handed over in its place, at the line's offset, is what `end` then gives
// (followed in memory by kLinePadding readable bytes).
struct OverLongLines {
  size_t cap;
  std::function<void(std::string_view bytes)> feed;
  std::function<std::string_view()> end;
};

// Hands over every line of the file from byte `from` (which should be where
// a line begins), with its byte offset; stops early, as complete, when
// `on_line` returns false. With `over_long`, lines of its cap or more are
// taken as it says.
ReadOutcome read_lines_from(const std::string& path, uint64_t from,
                            const std::function<bool(std::string_view line, uint64_t offset)>& on_line,
                            const OverLongLines* over_long = nullptr);

// Gives back the shared buffer, once no reader holds it; `also` runs within
// the turn, so that what callers kept for long lines goes with it.
void give_back_long_line_buffer(const std::function<void()>& also = {});

}  // namespace vellumark
