#include "index/transcript/long_lines.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vellumark {

namespace {

std::atomic<size_t> LINE_CAP{kLineCap};

// simdjson's own limit of nesting; a deeper line could not be parsed whole either.
constexpr size_t kMaxDepth = 1024;
// Longer than any number a JSON reader takes (a 1e400 written out has 401 digits).
constexpr size_t kMaxToken = 4096;
// An escape kept whole: a surrogate pair's two \u escapes.
constexpr size_t kLongestEscape = 12;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_punctuation(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"'; }

// The bytes of the UTF-8 sequence `lead` begins (1 for any other byte, so
// that invalid bytes are copied one by one, for the parse to repair).
size_t sequence_length(unsigned char lead) { return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_note(std::string& out, uint64_t left_out) {
  // The note holds no quote or backslash; its line feeds are escaped.
  for (char c : cut_note(left_out)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void begin_string(LineCut& cut) {
  cut.out += '"';
  cut.keep_left = cut.out.size() < cut.limits.budget ? cut.limits.keep : cut.limits.short_keep;
  cut.left_out = 0;
  cut.after_high = false;
  cut.at = LineCut::At::string;
}

void end_string(LineCut& cut) {
  if (cut.left_out > 0) append_note(cut.out, cut.left_out);
  cut.out += '"';
  cut.at = LineCut::At::between;
}

void give_up(LineCut& cut) {
  cut.out.clear();
  cut.at = LineCut::At::not_json;
}

// Outside strings: the structure is copied, runs of white space as one space.
void take_between(LineCut& cut, char c) {
  if (is_space(c)) {
    cut.space = true;
    return;
  }
  // Kept only where it parts two tokens, so that a line that is not JSON
  // does not become JSON.
  if (cut.space && cut.token > 0 && !is_punctuation(c)) cut.out += ' ';
  cut.space = false;
  if (!is_punctuation(c)) {
    if (++cut.token > kMaxToken) return give_up(cut);
    cut.out += c;
    return;
  }
  cut.token = 0;
  if (c == '"') return begin_string(cut);
  if (c == ',' && cut.out.size() >= cut.limits.bound) {
    if (cut.open.empty()) return give_up(cut);
    cut.left_out = 1;
    cut.at = LineCut::At::ended;
    return;
  }
  if (c == '[' || c == '{') {
    if (cut.open.size() >= kMaxDepth) return give_up(cut);
    cut.open += c;
  } else if ((c == ']' || c == '}') && !cut.open.empty()) {
    cut.open.pop_back();
  }
  cut.out += c;
}

// Inside a string still being copied: each UTF-8 sequence and escape is
// kept whole or not at all.
void take_in_string(LineCut& cut, char c) {
  if (c == '"') return end_string(cut);
  size_t wanted = c == '\\' ? (cut.after_high ? kLongestEscape / 2 : kLongestEscape)
                            : sequence_length(static_cast<unsigned char>(c));
  // A continuation byte was counted with its sequence's first byte.
  bool continuation = (static_cast<unsigned char>(c) & 0xc0) == 0x80;
  if (!continuation && cut.keep_left < wanted) {
    cut.left_out = 1;
    cut.at = c == '\\' ? LineCut::At::skipping_escape : LineCut::At::skipping;
    return;
  }
  if (continuation && cut.keep_left == 0) {
    cut.left_out = 1;
    cut.at = LineCut::At::skipping;
    return;
  }
  cut.out += c;
  --cut.keep_left;
  if (c == '\\') {
    cut.escape_at = 1;
    cut.escaped = 0;
    cut.at = LineCut::At::escape;
  } else {
    cut.after_high = false;
  }
}

// Inside an escape being copied, whose room was counted at its backslash.
void take_in_escape(LineCut& cut, char c) {
  cut.out += c;
  if (cut.keep_left > 0) --cut.keep_left;
  if (cut.escape_at++ == 1) {
    cut.unicode = c == 'u';
  } else {
    cut.escaped = cut.escaped << 4 | static_cast<uint32_t>(std::max(hex_value(c), 0));
  }
  if (!cut.unicode || cut.escape_at == 6) {
    cut.after_high = cut.unicode && cut.escaped >= 0xd800 && cut.escaped <= 0xdbff;
    cut.at = LineCut::At::string;
  }
}

// Past a string's cut: its bytes are counted up to its closing quote, the
// first one after an even run of backslashes. Only quotes are looked for, so
// that a text of many escapes is still read at memchr's pace.
size_t skip_string(LineCut& cut, std::string_view bytes) {
  size_t at = 0;
  if (cut.at == LineCut::At::skipping_escape && !bytes.empty()) {
    ++cut.left_out;
    at = 1;
    cut.at = LineCut::At::skipping;
  }
  // The backslashes just before `end`, from `at` on, where none is pending.
  auto backslashes_before = [&](size_t end) {
    size_t run = 0;
    while (end - run > at && bytes[end - run - 1] == '\\') ++run;
    return run;
  };
  while (at < bytes.size()) {
    const void* found = std::memchr(bytes.data() + at, '"', bytes.size() - at);
    if (!found) {
      if (backslashes_before(bytes.size()) % 2) cut.at = LineCut::At::skipping_escape;
      cut.left_out += bytes.size() - at;
      return bytes.size();
    }
    size_t quote = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
    bool escaped = backslashes_before(quote) % 2;
    cut.left_out += quote - at;
    if (!escaped) {
      end_string(cut);
      return quote + 1;
    }
    ++cut.left_out;
    at = quote + 1;
  }
  return at;
}

}  // namespace

size_t line_cap() { return LINE_CAP.load(std::memory_order_relaxed); }

void set_line_cap(size_t bytes) { LINE_CAP.store(bytes, std::memory_order_relaxed); }

CutLimits cut_limits(size_t cap) {
  size_t keep = std::max<size_t>(cap / 16, 64);
  return CutLimits{.keep = keep, .short_keep = std::min<size_t>(keep, 1024), .budget = cap / 2, .bound = cap};
}

std::string cut_note(uint64_t left_out) {
  std::string count = std::to_string(left_out);
  for (size_t at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  return "\n[\u2026 " + count + " more bytes not shown: the line is too long to read whole]";
}

void feed_line_cut(LineCut& cut, std::string_view bytes) {
  if (cut.fresh) {
    cut.out.clear();
    cut.open.clear();
    cut.at = LineCut::At::between;
    cut.space = false;
    cut.token = 0;
    cut.fresh = false;
  }
  for (size_t at = 0; at < bytes.size();) {
    switch (cut.at) {
      case LineCut::At::between: take_between(cut, bytes[at++]); break;
      case LineCut::At::string: take_in_string(cut, bytes[at++]); break;
      case LineCut::At::escape: take_in_escape(cut, bytes[at++]); break;
      case LineCut::At::skipping:
      case LineCut::At::skipping_escape: at += skip_string(cut, bytes.substr(at)); break;
      case LineCut::At::ended: cut.left_out += bytes.size() - at; return;
      case LineCut::At::not_json: return;
    }
    // A line of nothing but nesting, or of a string begun after another
    // kept its room, cannot come near this; only a line that is not JSON can.
    if (cut.out.size() > 2 * cut.limits.bound) give_up(cut);
  }
}

std::string_view end_line_cut(LineCut& cut) {
  if (cut.fresh) feed_line_cut(cut, {});
  if (cut.at == LineCut::At::ended) {
    // The note goes where the line was ended: an array's last item, an
    // object's last member.
    cut.out += cut.open.back() == '[' ? ",\"" : ",\"\u2026\":\"";
    append_note(cut.out, cut.left_out);
    cut.out += '"';
    for (auto c = cut.open.rbegin(); c != cut.open.rend(); ++c) cut.out += *c == '[' ? ']' : '}';
  }
  size_t size = cut.out.size();
  cut.out.append(kLinePadding, ' ');
  cut.fresh = true;
  return std::string_view(cut.out.data(), size);
}

ReadOutcome read_transcript_lines(const std::string& path, uint64_t from,
                                  const std::function<bool(std::string_view line, uint64_t offset)>& on_line) {
  LineCut cut;
  cut.limits = cut_limits(line_cap());
  OverLongLines over_long{.cap = cut.limits.bound,
                          .feed = [&](std::string_view bytes) { feed_line_cut(cut, bytes); },
                          .end = [&] { return end_line_cut(cut); }};
  return read_lines_from(path, from, on_line, &over_long);
}

}  // namespace vellumark
