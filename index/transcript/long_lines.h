// Lines too long to read whole. One string of a transcript line can hold a
// pasted image or a log of hundreds of MB; read and parsed whole, such a
// line costs several times its size, so memory would grow with the longest
// line. A line of line_cap() bytes or more is never held: the line reader
// streams it through a LineCut, which copies its JSON structure as it comes
// and cuts every long string, and what is parsed in its place is the
// bounded, valid line that makes.
//
// What the digest, the search text and the usage read of a line (its type,
// timestamp, ids, tool names, paths, token counts) lies in its structure and
// its short strings, so it comes through whole. A cut string keeps its start
// (whole UTF-8 sequences and escapes) followed by cut_note(), so that the
// conversation, the export and the search text say what was left out rather
// than lose it silently. Past a budget of the line made, strings keep less;
// and a line whose structure alone is too large (hundreds of thousands of
// values) is ended at a comma, its open arrays and objects closed, the note
// in the last of them. A line that is not JSON (a token or nesting no JSON
// reader takes) comes out empty, and is passed over as any line that is not
// a JSON object is. A line cut off at the file's end stays unfinished, so it
// fails to parse as it would whole.
//
// Every reader of transcript lines reads through read_transcript_lines: the
// digest, the search text and the conversation see a long line alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/line_reader.h"

namespace vellumark {

// Longer than the tool results of several MB that real transcripts hold,
// which are shown whole; a line this long already costs tens of MB to parse.
inline constexpr size_t kLineCap = 16 << 20;

// The length from which lines are cut: kLineCap, unless a test lowered it so
// that its fixtures stay small. Read and set without a lock (an atomic).
size_t line_cap();
void set_line_cap(size_t bytes);

struct CutLimits {
  size_t keep;        // bytes a string keeps while the line made is under `budget`
  size_t short_keep;  // bytes a string keeps once it is past it
  size_t budget;
  size_t bound;       // past it, the line is ended at its next comma
};

// The limits for lines cut at `cap` bytes: what is kept stays well under it.
CutLimits cut_limits(size_t cap);

// What a cut string (or an ended line) says in place of the `left_out`
// bytes of the transcript that were not read into it.
std::string cut_note(uint64_t left_out);

// One long line being cut, fed in pieces.
struct LineCut {
  enum class At : uint8_t { between, string, escape, skipping, skipping_escape, ended, not_json };

  CutLimits limits;
  std::string out;   // the line made
  std::string open;  // '[' or '{' for each array or object still open
  At at = At::between;
  bool fresh = true;         // the next byte begins a new line
  bool space = false;        // white space since the last byte copied, outside strings
  size_t token = 0;          // bytes of the number or word being copied
  size_t keep_left = 0;      // what the string being copied may still keep
  unsigned escape_at = 0;    // bytes of the escape being copied, its backslash included
  bool unicode = false;      // the escape being copied is a \u escape
  uint32_t escaped = 0;      // its value so far
  bool after_high = false;   // the last escape copied was a high surrogate
  uint64_t left_out = 0;     // bytes of the string, or of the line once ended, not copied
};

// Takes the next bytes of a line (none of them a line end).
void feed_line_cut(LineCut& cut, std::string_view bytes);

// The line made of the bytes fed since the last end, followed in memory by
// kLinePadding readable bytes; valid until the next feed.
std::string_view end_line_cut(LineCut& cut);

// As read_lines_from, with lines of line_cap() bytes or more cut.
ReadOutcome read_transcript_lines(const std::string& path, uint64_t from,
                                  const std::function<bool(std::string_view line, uint64_t offset)>& on_line);

}  // namespace vellumark
