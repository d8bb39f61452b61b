/*
 * Puts text and session facts into terminal form: colour chosen from the environment and the
 * descriptor, widths summed per code point through wcwidth, text cut to a width, ISO times shown
 * as local minutes, HOME shown as "~", and UTF-16 offsets turned into byte offsets. display_width
 * and fit_columns both measure with width_of over decode_one, so a cut agrees with the widths used
 * to align columns.
 */
#include "app/terminal_text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "common/text.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// Appended by fit_columns when it cuts; the loop there keeps one column free for it.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

int width_of(char32_t cp) {
  // wcwidth answers by the current locale and gives -1 for a character it cannot print, which
  // counts as one column here.
  int width = wcwidth(static_cast<wchar_t>(cp));
  return width < 0 ? 1 : width;
}

// Base-10 value of `count` characters from `at`, or -1 when any is past the end or not a digit:
// digits("2026-12", 5, 2) is 12.
int digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

bool colour_for(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  // NO_COLOR that is set but empty does not turn colour off.
  if (no_colour && *no_colour) return false;
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return isatty(fd) == 1;
}

std::string paint(std::string_view text, const char* sgr, bool colour) {
  if (!colour || text.empty()) return std::string(text);
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

size_t terminal_columns(int fd) {
  winsize size{};
  if (isatty(fd) != 1 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

size_t display_width(std::string_view text) {
  size_t width = 0, i = 0;
  char32_t cp;
  while (i < text.size()) width += decode_one(text, i, cp) ? width_of(cp) : 1;
  return width;
}

std::string fit_columns(std::string_view text, size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  size_t width = 0, i = 0, kept = 0;
  char32_t cp;
  while (i < text.size()) {
    size_t next = i;
    int w = decode_one(text, next, cp) ? width_of(cp) : 1;
    if (width + w > columns - 1) break;
    width += w;
    i = next;
    kept = i;
  }
  return std::string(text.substr(0, kept)) + std::string(kEllipsis);
}

std::string local_time(std::string_view iso) {
  std::tm when{};
  when.tm_year = digits(iso, 0, 4) - 1900;
  when.tm_mon = digits(iso, 5, 2) - 1;
  when.tm_mday = digits(iso, 8, 2);
  when.tm_hour = digits(iso, 11, 2);
  when.tm_min = digits(iso, 14, 2);
  when.tm_sec = digits(iso, 17, 2);
  // The size test comes first, so iso[4] and iso[10] are never read past the end. A field that
  // failed to parse is -1 and drives its tm value below zero, which these tests catch.
  if (iso.size() < 19 || when.tm_year < 0 || when.tm_mon < 0 || when.tm_mday < 0 || when.tm_hour < 0 ||
      when.tm_min < 0 || when.tm_sec < 0 || iso[4] != '-' || iso[10] != 'T') {
    return std::string(iso);
  }
  // timegm reads the fields as UTC, and localtime_r then gives the local clock time for that
  // instant.
  std::time_t seconds = timegm(&when);
  std::tm local{};
  char out[32];
  if (!localtime_r(&seconds, &local) || std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local) == 0) {
    return std::string(iso);
  }
  return out;
}

std::string home_relative(std::string_view folder) {
  // With HOME "/home/a", "/home/a/x" becomes "~/x" but "/home/ab" stays as it is.
  if (!HOME.empty() && folder.starts_with(HOME) &&
      (folder.size() == HOME.size() || folder[HOME.size()] == '/')) {
    return std::string("~").append(folder.substr(HOME.size()));
  }
  return std::string(folder);
}

size_t byte_at_utf16(std::string_view text, size_t units) {
  size_t i = 0, counted = 0;
  char32_t cp;
  while (i < text.size() && counted < units) {
    // A code point above U+FFFF counts as two units. For "a😀b" and units 2, the walk goes past the
    // emoji and stops at byte 5.
    counted += decode_one(text, i, cp) && cp > 0xFFFF ? 2 : 1;
  }
  return i;
}

}  // namespace vellumark
