// How the search index compares letters: one code point at a time, folded to
// lower case without accents (É, é and e are one letter; Ａ is a), covering
// Latin, Greek and Cyrillic. Other scripts are left as they are.
#pragma once

#include <cstdint>

namespace vellumark {

// `cp` folded.
char32_t fold_code_point(char32_t cp);

// True for an upper-case letter: where a camelCase word splits.
bool is_upper_letter(char32_t cp);

}  // namespace vellumark
