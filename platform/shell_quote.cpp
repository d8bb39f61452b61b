/*
 * Wraps text in single quotes for a POSIX shell, rewriting each embedded quote.
 */
#include "platform/shell_quote.h"

namespace vellumark {

std::string shquote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vellumark
