#include "index/indexer.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/files.h"
#include "common/text.h"
#include "index/parser.h"
#include "index/search_index.h"
#include "index/transcripts.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

SessionIndex INDEX;
std::mutex INDEX_LOCK;
Progress PROGRESS;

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
  if (const Json* title = digest.get("aiTitle"); title && title->non_empty()) {
    if (const std::string* text = title->string()) return *text;
  }
  std::string_view first = text_of(digest.get("firstPrompt"));
  first = cut_code_points(first.substr(0, first.find('\n')), kTitleCut);
  return first.empty() ? "(empty session)" : std::string(first);
}

JsonArray html_reports(const Json* written) {
  JsonArray reports;
  if (const JsonObject* paths = written ? written->object() : nullptr) {
    for (const auto& [path, count] : *paths) {
      if (path.ends_with(".html")) reports.emplace_back(path);
    }
  }
  return reports;
}

void put_summary(Summary summary, const std::string& id) {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  auto [it, inserted] = INDEX.position.try_emplace(id, INDEX.entries.size());
  if (inserted) {
    INDEX.entries.emplace_back(id, std::move(summary));
  } else {
    INDEX.entries[it->second].second = std::move(summary);
  }
}

void keep_only(const std::unordered_set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  SessionIndex kept;
  for (auto& entry : INDEX.entries) {
    if (ids.count(entry.first) != 0) {
      kept.position.emplace(entry.first, kept.entries.size());
      kept.entries.push_back(std::move(entry));
    }
  }
  INDEX = std::move(kept);
}

// The digest's bulk (every prompt, the tool counts) never reaches a summary;
// an unchanged session skips building it.
bool feeds_summary(std::string_view key) { return key != "prompts" && key != "tools"; }

// The stored digest when its stamp matches, else none. Only the members that
// feed the summary are kept.
std::optional<Json> stored_digest(const std::string& file, const std::string& stamp) {
  std::string text;
  if (!read_whole_file(file, text)) return std::nullopt;
  std::optional<Json> digest = parse_json(text, feeds_summary);
  if (!digest || text_of(digest->get("_stamp")) != stamp || !digest->object()) return std::nullopt;
  return digest;
}

// The summary of one transcript: from its stored digest when the stamp still
// matches, else from a fresh parse, whose digest is then stored. None when
// the transcript is gone or cannot be read.
std::optional<Json> index_transcript(const std::string& path, const std::string& id) {
  std::string stamp = stamp_of(path);
  if (stamp.empty()) return std::nullopt;
  note_for_search(path, id, stamp);  // search index: kept by the same stamps
  std::string file = digest_path(id);
  if (std::optional<Json> digest = stored_digest(file, stamp)) return summary_of(*digest);

  std::optional<Json> digest = parse_session(path);
  if (!digest) return std::nullopt;
  digest->set("_stamp", Json(stamp));
  replace_file(file, to_json_text(*digest));  // unwritten, it is parsed again next pass
  return summary_of(*digest);
}

void run_pass() {
  std::vector<std::string> transcripts = list_transcripts(PROJECTS_DIR);
  PROGRESS.total = static_cast<int64_t>(transcripts.size());
  PROGRESS.done = 0;

  std::vector<std::string> ids;
  ids.reserve(transcripts.size());
  for (const std::string& path : transcripts) ids.push_back(session_id_of(path));
  keep_only(std::unordered_set<std::string>(ids.begin(), ids.end()));

  for (size_t i = 0; i < transcripts.size(); ++i) {
    if (std::optional<Json> summary = index_transcript(transcripts[i], ids[i])) {
      put_summary(std::make_shared<const Json>(std::move(*summary)), ids[i]);
    }
    ++PROGRESS.done;
  }
}

}  // namespace

std::string digest_path(std::string_view id) { return CACHE_DIR + "/" + std::string(id) + ".json"; }

std::string _subagent_stamp(const std::string& path) {
  std::vector<std::string> subagents = list_subagent_transcripts(path);
  int64_t bytes = 0;
  for (const std::string& subagent : subagents) {
    struct stat st;
    if (::stat(subagent.c_str(), &st) == 0) bytes += st.st_size;
  }
  return std::to_string(subagents.size()) + ":" + std::to_string(bytes);
}

std::string stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(modified_time(st).tv_sec) + ":" + std::to_string(st.st_size) + ":" +
         _subagent_stamp(path);
}

Json summary_of(const Json& digest) {
  const Json* written = digest.get("written");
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

void index_all() {
  if (PROGRESS.indexing.exchange(true)) return;
  try {
    run_pass();
  } catch (...) {
    PROGRESS.indexing = false;
    throw;
  }
  PROGRESS.indexing = false;
  PROGRESS.initial = false;
  update_search_index();  // search index: after the digests are published
}

void refresher() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(REFRESH_SECS));
    if (PROGRESS.indexing) continue;
    try {
      index_all();
    } catch (...) {
      // A failed pass waits for the next turn like any other.
    }
  }
}

Json progress_json() {
  return Json(JsonObject{
      {"done", Json(PROGRESS.done.load())},
      {"total", Json(PROGRESS.total.load())},
      {"indexing", Json(PROGRESS.indexing.load())},
      {"initial", Json(PROGRESS.initial.load())},
  });
}

std::vector<Summary> copy_summaries() {
  std::vector<Summary> summaries;
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  summaries.reserve(INDEX.entries.size());
  for (const auto& entry : INDEX.entries) summaries.push_back(entry.second);
  return summaries;
}

}  // namespace vellumark
