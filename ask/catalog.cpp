#include "ask/catalog.h"

#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include "common/text.h"
#include "index/indexer.h"

namespace vellumark {

namespace {

constexpr size_t kDateCut = 10;
constexpr size_t kFirstPromptCut = 150;
constexpr size_t kLastPromptCut = 100;
constexpr size_t kReportsShown = 4;

std::string_view base_name(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

bool is_sidechain(const Json& summary) {
  const Json* sidechain = summary.get("sidechain");
  const bool* flag = sidechain ? std::get_if<bool>(&sidechain->value) : nullptr;
  return flag && *flag;
}

}  // namespace

std::string catalog_line(const Json& summary) {
  std::string line = "id:";
  line += text_of(summary.get("id"));
  line += " | ";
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

std::string build_catalog() {
  // Summaries never change once in INDEX, so the copy is sorted after the
  // lock is let go. Timestamps compare as plain text; an absent or empty one
  // is the empty text, which sorts after every other.
  std::vector<Summary> summaries = copy_summaries();
  std::stable_sort(summaries.begin(), summaries.end(), [](const Summary& a, const Summary& b) {
    return text_of(a->get("ended")) > text_of(b->get("ended"));
  });

  std::string catalog;
  for (const Summary& summary : summaries) {
    if (is_sidechain(*summary)) continue;
    if (!catalog.empty()) catalog += '\n';
    catalog += catalog_line(*summary);
  }
  return catalog;
}

}  // namespace vellumark
