// Quoting text for a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// `s` as one shell word: wrapped in single quotes, each single quote in it
// written as '\'' (close the quoted run, an escaped quote, reopen). Every
// other character stays literal, so the empty text gives ''.
std::string shquote(std::string_view s);

}  // namespace vellumark
