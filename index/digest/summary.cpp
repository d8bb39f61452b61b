/*
 * Builds a session's list-view record from its digest and keeps it as written JSON text.
 * summary_of copies chosen digest members, null when absent, and derives the title and counts.
 * make_summary writes a record once and points the summary's text into that shared string.
 * write_summaries joins the stored texts into one array without parsing them.
 */
#include "index/digest/summary.h"

#include "common/text.h"

namespace vellumark {

namespace {

constexpr size_t kTitleCut = 120;

Json member_or_null(const Json& record, std::string_view key) {
  const Json* value = record.get(key);
  return value ? *value : Json();
}

size_t object_size(const Json* value) {
  const JsonObject* members = value ? value->object() : nullptr;
  return members ? members->size() : 0;
}

size_t array_size(const Json* value) {
  const JsonArray* items = value ? value->array() : nullptr;
  return items ? items->size() : 0;
}

std::string title_of(const Json& digest) {
  // A non-empty aiTitle string wins. Otherwise the title is the first line of firstPrompt, cut to
  // 120 code points, so "fix bug\nmore" gives "fix bug".
  if (const Json* title = digest.get("aiTitle"); title && title->non_empty()) {
    if (const std::string* text = title->string()) return *text;
  }
  std::string_view first = text_of(digest.get("firstPrompt"));
  first = cut_code_points(first.substr(0, first.find('\n')), kTitleCut);
  // A missing or empty first line gives the placeholder title.
  return first.empty() ? "(empty session)" : std::string(first);
}

JsonArray html_reports(const Json* written) {
  JsonArray reports;
  if (const JsonObject* paths = written ? written->object() : nullptr) {
    for (const auto& [path, count] : *paths) {
      // The keys of "written" are paths; only those ending ".html" are listed, and their counts
      // are ignored.
      if (path.ends_with(".html")) reports.emplace_back(path);
    }
  }
  return reports;
}

}  // namespace

Json summary_of(const Json& digest) {
  const Json* written = digest.get("written");
  // nPrompts is read from the digest's nMessages, and nSubagents defaults to 0 rather than null.
  return Json(JsonObject{
      {"id", member_or_null(digest, "id")},
      {"cwd", member_or_null(digest, "cwd")},
      {"gitBranch", member_or_null(digest, "gitBranch")},
      {"started", member_or_null(digest, "started")},
      {"ended", member_or_null(digest, "ended")},
      {"title", Json(title_of(digest))},
      {"firstPrompt", member_or_null(digest, "firstPrompt")},
      {"lastPrompt", member_or_null(digest, "lastPrompt")},
      {"nPrompts", member_or_null(digest, "nMessages")},
      {"outputTokens", member_or_null(digest, "outputTokens")},
      {"nWritten", Json(static_cast<int64_t>(object_size(written)))},
      {"nEdited", Json(static_cast<int64_t>(object_size(digest.get("edited"))))},
      {"nCommits", Json(static_cast<int64_t>(array_size(digest.get("commits"))))},
      {"htmlReports", Json(html_reports(written))},
      {"models", member_or_null(digest, "models")},
      {"sidechain", member_or_null(digest, "sidechain")},
      {"size", member_or_null(digest, "size")},
      {"nSubagents", digest.get("nSubagents") ? *digest.get("nSubagents") : Json(0)},
  });
}

Summary make_summary(const Json& record) {
  const Json* ended = record.get("ended");
  const std::string* text = ended ? ended->string() : nullptr;
  auto storage = std::make_shared<const std::string>(to_json_text(record));
  // `text` views the whole of `storage`. `ended` is empty when the record's "ended" is missing or
  // not a string.
  return std::make_shared<const SessionSummary>(SessionSummary{*storage, text ? *text : std::string(), storage});
}

// Text that fails to parse gives a null value.
Json summary_json(const SessionSummary& summary) { return parse_json(summary.text).value_or(Json()); }

void write_summaries(std::string& out, const std::vector<Summary>& summaries) {
  // The reserve counts the two brackets plus a record and a two-character separator per summary,
  // two more than needed.
  size_t size = out.size() + 2;
  for (const Summary& summary : summaries) size += summary->text.size() + 2;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i != 0) out += ", ";
    out += summaries[i]->text;
  }
  out += ']';
}

}  // namespace vellumark
