#include "index/search/query.h"

#include <vector>

#include "index/search/tokenizer.h"

namespace vellumark {

namespace {

struct Term {
  std::string text;
  bool prefix = false;
  bool excluded = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool has_tokens(std::string_view text) {
  return tokenize_for_search(text, TokenizeMode::query, nullptr,
                             [](void*, std::string_view, int, int, bool) { return 1; }) != 0;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Cuts the query into terms: a quoted run is one term; a closing quote that
// never comes leaves the rest as words.
std::vector<Term> terms_of(std::string_view q) {
  std::vector<Term> terms;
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
    if (has_tokens(term.text)) terms.push_back(std::move(term));
  }
  return terms;
}

std::string expression_of(const Term& term) { return quoted(term.text) + (term.prefix ? " *" : ""); }

}  // namespace

std::string match_expression(std::string_view query) {
  std::vector<Term> terms = terms_of(query);
  bool any_included = false;
  for (const Term& term : terms) any_included |= !term.excluded;
  std::string included, excluded;
  for (const Term& term : terms) {
    std::string expression = expression_of(term);
    if (term.excluded && any_included) {
      excluded += " NOT " + expression;
    } else {
      if (!included.empty()) included += " AND ";
      included += expression;
    }
  }
  if (included.empty()) return {};
  return excluded.empty() ? included : "(" + included + ")" + excluded;
}

std::string any_word_expression(std::string_view text) {
  std::string any;
  for (const Term& term : terms_of(text)) {
    if (!any.empty()) any += " OR ";
    any += expression_of(term);
  }
  return any;
}

}  // namespace vellumark
