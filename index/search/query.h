// What a user types in the search box, read as an FTS5 MATCH expression that
// the user cannot break: words must all match (in any column), "an exact
// phrase", prefix*, and -word or -"phrase" to exclude. Every term reaches FTS5
// as a quoted string, so its own operators and column filters are never
// read from the user's text; anything else (a lone quote, stray * or -) is
// read as plain words, never an error.
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// The MATCH expression for `query`; empty when it holds no word at all
// (only blanks, punctuation or emoji), which matches nothing.
std::string match_expression(std::string_view query);

// The expression for any of the words of `text` (a question in plain words):
// every term is wanted, none excluded, and BM25 ranks the sessions holding
// more of the rarer ones first. Empty when it holds no word.
std::string any_word_expression(std::string_view text);

}  // namespace vellumark
