#include "index/search/query.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "index/search/tokenizer.h"

namespace vellumark {

namespace {

struct Term {
  std::string text;
  bool prefix = false;
  bool excluded = false;
  bool quoted = false;
  size_t words = 0;  // its tokens
};

// A NUL would end FTS5's reading of the expression early, and with it every
// term after it, so it separates words like any blank.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += is_blank(c) ? ' ' : c;
  }
  return out + "\"";
}

// The tokens of `text` in `mode`, but those sharing a position with the one
// before (a document's whole camelCase word beside its first part).
std::vector<std::string> spaced_tokens(std::string_view text, TokenizeMode mode) {
  std::vector<std::string> tokens;
  tokenize_for_search(text, mode, &tokens, [](void* context, std::string_view token, int, int, bool colocated) {
    if (!colocated) static_cast<std::vector<std::string>*>(context)->emplace_back(token);
    return 0;
  });
  return tokens;
}

// Cuts the query into terms: a quoted run is one term; a closing quote that
// never comes leaves the rest as words. A term met again (the same tokens,
// quoting, prefix and exclusion) is left out: FTS5 would read the index for
// each.
std::vector<Term> terms_of(std::string_view q) {
  std::vector<Term> terms;
  std::set<std::tuple<std::vector<std::string>, bool, bool, bool>> met;
  size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && is_blank(q[i])) ++i;
    if (i == q.size()) break;
    Term term;
    if (q[i] == '-' && i + 1 < q.size() && !is_blank(q[i + 1])) {
      term.excluded = true;
      ++i;
    }
    if (q[i] == '"' && q.find('"', i + 1) != std::string_view::npos) {
      size_t close = q.find('"', i + 1);
      term.text = q.substr(i + 1, close - i - 1);
      term.quoted = true;
      i = close + 1;
      while (i < q.size() && q[i] == '*') {
        term.prefix = true;
        ++i;
      }
    } else {
      size_t end = i;
      while (end < q.size() && !is_blank(q[end]) && q[end] != '"') ++end;
      if (end == i) ++end;  // a lone quote
      term.text = q.substr(i, end - i);
      i = end;
      term.prefix = term.text.ends_with('*');
    }
    std::vector<std::string> tokens = spaced_tokens(term.text, TokenizeMode::query);
    term.words = tokens.size();
    if (!tokens.empty() && met.emplace(std::move(tokens), term.quoted, term.prefix, term.excluded).second) {
      terms.push_back(std::move(term));
    }
  }
  return terms;
}

bool is_ascii_word(std::string_view token) {
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A query keeps a camelCase word whole, which finds it however it was
// written; its parts in a row find it inside a longer identifier as well
// (CacheEntry in LayoutCacheEntryView, indexed whole as one word and as
// its parts). None when the term holds no camelCase word of ASCII letters.
std::optional<std::string> parts_in_a_row(std::string_view text) {
  std::vector<std::string> parts = spaced_tokens(text, TokenizeMode::document);
  if (parts == spaced_tokens(text, TokenizeMode::query) || !std::all_of(parts.begin(), parts.end(), is_ascii_word)) {
    return std::nullopt;
  }
  std::string row;
  for (const std::string& part : parts) row += (row.empty() ? "" : " ") + part;
  return row;
}

// An English word as typed: four letters or more, lower case but perhaps
// the first. Never an identifier: no digits, no _ . - or /, no camelCase, no
// capitals.
bool is_english_word(std::string_view text) {
  if (text.size() < 4) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!((text[i] >= 'a' && text[i] <= 'z') || (i == 0 && text[i] >= 'A' && text[i] <= 'Z'))) return false;
  }
  return true;
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// The other forms of an English word (lower case) that its inflections
// give: a plural's singular or a singular's plural, the stem of a past or
// -ing form. Made by rule, so some are no word at all; those match nothing.
std::vector<std::string> inflections(const std::string& word) {
  auto cut = [&](size_t n) { return word.substr(0, word.size() - n); };
  auto sibilant = [](std::string_view w) {
    return w.ends_with('s') || w.ends_with('x') || w.ends_with('z') || w.ends_with("ch") || w.ends_with("sh");
  };
  // "stopped" and "running" double the stem's last consonant.
  auto undoubled = [](const std::string& stem) {
    size_t n = stem.size();
    return n >= 3 && stem[n - 1] == stem[n - 2] && !is_vowel(stem[n - 1]) ? stem.substr(0, n - 1) : std::string();
  };
  std::vector<std::string> forms;
  if (word.ends_with("ies")) {
    forms = {cut(3) + "y", cut(1)};                    // retries, movies
  } else if (word.ends_with("es")) {
    forms = {cut(1)};                                  // caches
    if (sibilant(cut(2))) forms.push_back(cut(2));     // batches, indexes
  } else if (word.ends_with('s') && !word.ends_with("ss") && !word.ends_with("us") && !word.ends_with("is")) {
    forms = {cut(1)};                                  // migrations
  } else if (word.ends_with("ed") && word.size() > 4) {
    forms = {cut(2), cut(1), undoubled(cut(2))};       // parsed, deployed, stopped
  } else if (word.ends_with("ing") && word.size() > 5) {
    forms = {cut(3), cut(3) + "e", undoubled(cut(3))};  // parsing, running
  } else if (word.ends_with('y') && !is_vowel(word[word.size() - 2])) {
    forms = {cut(1) + "ies"};                          // retry
  } else {
    forms = {word + (sibilant(word) ? "es" : "s")};    // batch, migration
  }
  std::erase_if(forms, [&](const std::string& form) { return form.size() < 3 || form == word; });
  return forms;
}

// The expression of one term; `phrases` counts the phrases (quoted strings)
// of the whole expression so far, which FTS5 numbers in the order they come.
// The phrase of a word that also matches its other inflections is added to
// `as_typed`, when given.
std::string expression_of(const Term& term, int& phrases, std::vector<int>* as_typed = nullptr) {
  std::string star = term.prefix ? " *" : "";
  std::vector<std::string> alternatives;
  bool inflected = false;
  if (std::optional<std::string> parts = parts_in_a_row(term.text)) {
    alternatives.push_back(quoted(*parts) + star);
  } else if (!term.prefix && !term.quoted && !term.excluded && is_english_word(term.text)) {
    std::string word = term.text;
    word[0] = static_cast<char>(word[0] | 0x20);
    for (const std::string& form : inflections(word)) alternatives.push_back(quoted(form));
    inflected = !alternatives.empty();
  }
  if (inflected && as_typed) as_typed->push_back(phrases);
  phrases += 1 + static_cast<int>(alternatives.size());
  std::string expression = quoted(term.text) + star;
  if (alternatives.empty()) return expression;
  for (const std::string& alternative : alternatives) expression += " OR " + alternative;
  return "(" + expression + ")";
}

// A prefix* whose last word is one character: FTS5 reads every word of the
// index that begins with it.
bool is_short_prefix(const Term& term) {
  if (!term.prefix) return false;
  std::vector<std::string> tokens = spaced_tokens(term.text, TokenizeMode::query);
  std::string_view last = tokens.back();
  return count_code_points(last) == 1;
}

bool is_plain(const Term& term, std::string_view typed) {
  return !term.excluded && !term.prefix && !typed.starts_with('"');
}

}  // namespace

// Calls `each` with every blank-separated word of `query` typed plainly
// (neither quoted, prefix* nor excluded) and where it starts.
template <typename Each>
void for_plain_words(std::string_view query, Each each) {
  size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_blank(query[i])) ++i;
    size_t end = i;
    while (end < query.size() && !is_blank(query[end])) ++end;
    std::string_view typed = query.substr(i, end - i);
    std::vector<Term> terms = terms_of(typed);
    if (terms.size() == 1 && is_plain(terms[0], typed) && typed.find('"') == std::string_view::npos) each(typed, i);
    i = end;
  }
}

std::string phrase_expression(std::string_view query) {
  // A document's positions count a camelCase word's parts, not the word.
  std::vector<std::string> tokens;
  for_plain_words(query, [&](std::string_view typed, size_t) {
    for (std::string& token : spaced_tokens(typed, TokenizeMode::document)) tokens.push_back(std::move(token));
  });
  if (tokens.size() < 2) return {};
  tokens.resize(std::min(tokens.size(), kMaxWords));
  std::string phrase;
  for (const std::string& token : tokens) phrase += (phrase.empty() ? "" : " ") + token;
  return quoted(phrase);
}

std::vector<QueryWord> plain_words(std::string_view query) {
  std::vector<QueryWord> words;
  for_plain_words(query, [&](std::string_view typed, size_t start) {
    std::vector<std::string> tokens = spaced_tokens(typed, TokenizeMode::query);
    if (tokens.size() == 1 && is_ascii_word(tokens[0])) words.push_back(QueryWord{start, typed.size(), tokens[0]});
  });
  return words;
}

MatchExpression match_of(std::string_view query) {
  std::vector<Term> terms = terms_of(query);
  bool any_included = false;
  for (const Term& term : terms) any_included |= !term.excluded;
  MatchExpression match;
  std::string included, excluded;
  int phrases = 0;
  // The excluded terms stand last: their phrases are numbered after all others.
  for (bool excluding : {false, true}) {
    for (const Term& term : terms) {
      if ((term.excluded && any_included) != excluding) continue;
      std::string expression = expression_of(term, phrases, &match.as_typed);
      if (excluding) {
        excluded += " NOT " + expression;
      } else {
        if (!included.empty()) included += " AND ";
        included += expression;
      }
    }
  }
  if (included.empty()) return {};
  match.text = excluded.empty() ? included : "(" + included + ")" + excluded;
  return match;
}

std::string match_expression(std::string_view query) { return match_of(query).text; }

std::string query_beyond_bounds(std::string_view query) {
  std::vector<Term> terms = terms_of(query);
  size_t words = 0, prefixes = 0;
  for (const Term& term : terms) {
    if (is_short_prefix(term)) return "a prefix* needs two letters at least";
    words += term.words;
    prefixes += term.prefix;
  }
  if (words > kMaxWords) return "the search takes at most " + std::to_string(kMaxWords) + " different words";
  if (prefixes > kMaxPrefixes) return "the search takes at most " + std::to_string(kMaxPrefixes) + " prefix* terms";
  return {};
}

std::string any_word_expression(std::string_view text) {
  std::string any;
  size_t words = 0, prefixes = 0;
  int phrases = 0;
  for (Term& term : terms_of(text)) {
    words += term.words;
    if (words > kMaxWords) break;
    if (is_short_prefix(term) || (term.prefix && ++prefixes > kMaxPrefixes)) term.prefix = false;
    if (!any.empty()) any += " OR ";
    any += expression_of(term, phrases);
  }
  return any;
}

}  // namespace vellumark
