/*
 * Builds the catalog text the ask prompt reads, one line per session that is not a sidechain.
 * build_catalog copies the summaries out of the session map, sorts them newest `ended` first and
 * renders each through summary_json and catalog_line. When their total size passes kCatalogBudget,
 * ranked_order puts the local search's picks for the question first. Lines are then joined in that
 * order until the next one would pass the budget.
 */
#include "ask/catalog.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/text.h"
#include "index/digest/session_map.h"
#include "index/search/search.h"

namespace vellumark {

namespace {

constexpr size_t kDateCut = 10;
constexpr size_t kFirstPromptCut = 150;
constexpr size_t kLastPromptCut = 100;
constexpr size_t kReportsShown = 4;

std::string_view base_name(std::string_view path) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the base name.
  return path.substr(path.rfind('/') + 1);
}

bool is_sidechain(const Json& summary) {
  const Json* sidechain = summary.get("sidechain");
  // A missing or non-boolean "sidechain" counts as not a sidechain.
  const bool* flag = sidechain ? std::get_if<bool>(&sidechain->value) : nullptr;
  return flag && *flag;
}

}  // namespace

std::string catalog_line(const Json& summary) {
  std::string line = "id:";
  line += text_of(summary.get("id"));
  line += " | ";
  // Ten code points keep the YYYY-MM-DD part of an ISO time.
  line += cut_code_points(text_of(summary.get("ended")), kDateCut);
  line += " | ";
  std::string_view cwd = text_of(summary.get("cwd"));
  line += cwd.empty() ? "?" : cwd;
  line += " | title: ";
  line += text_of(summary.get("title"));
  line += " | first: ";
  line += cut_code_points(text_of(summary.get("firstPrompt")), kFirstPromptCut);
  line += " | last: ";
  line += cut_code_points(text_of(summary.get("lastPrompt")), kLastPromptCut);
  const Json* reports = summary.get("htmlReports");
  if (const JsonArray* paths = reports ? reports->array() : nullptr; paths && !paths->empty()) {
    line += " | reports: ";
    size_t shown = std::min(paths->size(), kReportsShown);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) line += ", ";
      line += base_name(text_of(&(*paths)[i]));
    }
  }
  line += " | ";
  line += std::to_string(integer_of(summary.get("nWritten"), 0));
  line += " files written";
  return line;
}

namespace {

// The places of the lines in `lines` (newest first) of the search's best
// sessions for `question`, then of the most recent others.
std::vector<size_t> ranked_order(const std::vector<std::string>& ids, const std::vector<std::string>& lines,
                                 std::string_view question) {
  std::unordered_map<std::string_view, size_t> line_of;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Only sessions that have a line are indexed. For a repeated id, emplace keeps the first,
    // which is the newest.
    if (!lines[i].empty()) line_of.emplace(ids[i], i);
  }
  std::vector<size_t> order;
  std::vector<bool> taken(lines.size(), false);
  // The search is asked for as many ids as there are lines. Ids with no line, and repeats, are
  // skipped.
  for (const std::string& id : rank_sessions_for_words(question, line_of.size())) {
    auto it = line_of.find(id);
    if (it != line_of.end() && !taken[it->second]) {
      taken[it->second] = true;
      order.push_back(it->second);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // The remaining lines follow newest first, since that is the order of `lines`.
    if (!taken[i] && !lines[i].empty()) order.push_back(i);
  }
  return order;
}

}  // namespace

std::string build_catalog(std::string_view question) {
  // Summaries never change once in the session map, so the copy is sorted after the
  // lock is let go. Timestamps compare as plain text; an absent or empty one
  // is the empty text, which sorts after every other.
  std::vector<Summary> summaries = copy_summaries();
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const Summary& a, const Summary& b) { return a->ended > b->ended; });

  std::vector<std::string> ids(summaries.size()), lines(summaries.size());  // a sidechain's line is empty
  size_t size = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    Json summary = summary_json(*summaries[i]);
    if (is_sidechain(summary)) continue;
    ids[i] = text_of(summary.get("id"));
    lines[i] = catalog_line(summary);
    // The extra byte counts the line feed that joins this line to the next.
    size += lines[i].size() + 1;
  }
  std::vector<size_t> order;
  // Within the budget every line goes in newest first, and the question is not used.
  if (size > kCatalogBudget) {
    order = ranked_order(ids, lines, question);
  } else {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].empty()) order.push_back(i);
    }
  }
  std::string catalog;
  for (size_t i : order) {
    // The first line that would pass the budget ends the catalog, even if shorter lines follow.
    // The +1 counts a line feed for the first line too.
    if (catalog.size() + lines[i].size() + 1 > kCatalogBudget) break;
    if (!catalog.empty()) catalog += '\n';
    catalog += lines[i];
  }
  return catalog;
}

}  // namespace vellumark
