// Searching the index: sessions that hold every word of a query (in any of
// their columns), ranked by BM25 with the title and prompts weighing more
// than replies, commands and paths, the most recent first among equals; and
// for each, a few hits with a short snippet.
//
// Shared state: a few reading connections, each used by one search at a
// time and each with the sessions table read into memory after a write to
// the index; in WAL mode they never wait for an update of the index.
// Searches run side by side on as many as kReaders; at most kWaiting more
// wait for one, and any beyond are turned away.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/search/text.h"

namespace vellumark {

inline constexpr size_t kSnippetLength = 200;  // code points
inline constexpr size_t kHitsPerSession = 3;
inline constexpr int kReaders = 4;
inline constexpr int kWaiting = 12;

// What bounds one search: when its reading of the index must end, and how
// to tell that whoever asked has gone (asked every few milliseconds). A
// search at its deadline gives what it has found by then (the sessions
// ranked so far, the hits read so far) and sets `ran_out`; one whose asker
// has gone throws SearchAbandoned. No deadline, no asker: none.
struct SearchBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> gone{};
  bool ran_out = false;
};

struct SearchAbandoned : std::runtime_error {
  SearchAbandoned() : std::runtime_error("the search was left by whoever asked") {}
};

// Every reading connection is taken and kWaiting searches wait already, or
// none came free before the deadline.
struct SearchBusy : std::runtime_error {
  SearchBusy() : std::runtime_error("busy") {}
};

struct SearchHit {
  Where where;
  int prompt = 0;
  int entry = -1;  // the conversation's entry it lies in; -1 for none
  std::string t;
  std::string snippet;                    // one line, at most ~kSnippetLength
  std::vector<std::pair<int, int>> marks;  // matched [start, end) in UTF-16 code units of the snippet
};

struct SearchResult {
  std::string id;
  double score = 0;  // higher is better
  std::string cwd, ended;
  int n_prompts = 0;
  std::vector<SearchHit> hits;  // best first
};

// Only sessions in folder `cwd` (when not empty) whose last activity lies
// within [from, to] (ISO dates or timestamps compared as text; either may
// be empty), and, when `ids` holds a set, only those sessions; ranked best
// first, or the most recent first when `newest`.
struct SearchFilter {
  std::string cwd{}, from{}, to{};
  std::optional<std::unordered_set<std::string>> ids{};
  bool newest = false;
};

// The best `limit` sessions for `query` (query.h's syntax) after the best
// `skip`, each with its hits; `total` is told how many sessions matched in
// all (of those ranked, when the budget ran out). Nothing when the index is
// missing or cannot be read. A query beyond query.h's bounds is not refused
// here: the caller says why (query_beyond_bounds).
std::vector<SearchResult> search_sessions(std::string_view query, size_t limit, const SearchFilter& filter,
                                          size_t* total = nullptr, size_t skip = 0, SearchBudget* budget = nullptr);

// For a query that finds little: the same query with each plain word
// (query.h's plain_words) that no session holds replaced by the indexed word
// like it in spelling: of the words within an edit distance (adjacent
// letters swapped counting one) of 1, or 2 for words of more than 5 letters,
// the one in the most sessions, then the nearest. Words of fewer than 4
// letters and first letters are kept. None when no word was replaced, or
// when the budget runs out first.
std::optional<std::string> suggest_query(std::string_view query, SearchBudget* budget = nullptr);

// The ids of the best `limit` sessions holding any word of `question`,
// best first; none when the index is missing or cannot be read.
std::vector<std::string> rank_sessions_for_words(std::string_view question, size_t limit);

}  // namespace vellumark
