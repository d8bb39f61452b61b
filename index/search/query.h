// What a user types in the search box, read as an FTS5 MATCH expression that
// the user cannot break: words must all match (in any column), "an exact
// phrase", prefix*, and -word or -"phrase" to exclude. Every term reaches FTS5
// as a quoted string, so its own operators and column filters are never
// read from the user's text; anything else (a lone quote, stray * or -) is
// read as plain words, never an error. A camelCase word also matches as its
// parts in a row, so a part of a longer identifier finds it. An English word
// typed plainly (letters alone, lower case but perhaps the first) also
// matches its other inflections (batches: batch; retry: retries), made by
// rule; identifiers, quoted words and prefixes are never changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// The MATCH expression for `query`; empty when it holds no word at all
// (only blanks, punctuation or emoji), which matches nothing. A term given
// twice is read once.
std::string match_expression(std::string_view query);

// The expression with, for ranking the sessions that hold the words as
// typed above those that hold only other inflections of them, the numbers
// of the phrases (as FTS5 numbers them, from 0 in the order they stand) of
// the words typed that also match their other inflections: a session
// holds the query as typed when it holds every one of those phrases.
struct MatchExpression {
  std::string text;
  std::vector<int> as_typed;
};
MatchExpression match_of(std::string_view query);

// What one query may ask of the index. FTS5 reads each word's list of
// sessions, and merges whole the lists of every word a prefix* begins,
// before the first row comes, where no time budget can stop it: a query's
// different terms are bounded in words and in prefixes, and a prefix* of
// one character, which reads most of the index, is refused.
inline constexpr size_t kMaxWords = 32;
inline constexpr size_t kMaxPrefixes = 3;

// Why the index will not run `query`, in words for the user; empty when it
// keeps within the bounds above.
std::string query_beyond_bounds(std::string_view query);

// The tokens of the words of `query` that it wants, neither quoted, prefix*
// nor excluded, as one phrase, when there are two or more of them: a session
// that holds them in a row (text pasted from a log, say) ranks above one
// that holds them scattered; the first kMaxWords of them. Empty otherwise.
std::string phrase_expression(std::string_view query);

// A plain word of the query (neither quoted, prefix* nor excluded) that is
// one token of ASCII letters and digits: what a spelling suggestion may
// replace. `start` and `length` give it in the query as typed.
struct QueryWord {
  size_t start = 0, length = 0;
  std::string token;
};
std::vector<QueryWord> plain_words(std::string_view query);

// The expression for any of the words of `text` (a question in plain words):
// every term is wanted, none excluded, and BM25 ranks the sessions holding
// more of the rarer ones first. Only the terms within its first kMaxWords
// words count, and a prefix* of one character or past the first
// kMaxPrefixes is read as a word. Empty when it holds no word.
std::string any_word_expression(std::string_view text);

}  // namespace vellumark
