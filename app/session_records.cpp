/*
 * Builds the terminal commands' session records from the digest summaries. Each record copies the
 * id, folder and title out of the summary's list-view JSON and keeps the summary with it. Listing
 * and prefix lookup walk every summary from copy_summaries, while sessions_named asks find_session
 * for each id alone.
 */
#include "app/session_records.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/terminal_text.h"
#include "index/digest/pass.h"
#include "index/digest/session_map.h"

namespace vellumark {

namespace {

SessionRecord record_of(const Summary& summary) {
  Json record = summary_json(*summary);
  return SessionRecord{
      .id = std::string(text_of(record.get("id"))),
      .cwd = std::string(text_of(record.get("cwd"))),
      .ended = summary->ended,
      .title = std::string(text_of(record.get("title"))),
      .summary = summary,
  };
}

void newest_first(std::vector<SessionRecord>& records) {
  // Sorted by ended, compared as text, largest first. An empty ended compares below every other,
  // which puts sessions without an end last, and ties keep the order copy_summaries gave.
  std::stable_sort(records.begin(), records.end(),
                   [](const SessionRecord& a, const SessionRecord& b) { return a.ended > b.ended; });
}

}  // namespace

std::string project_folder(std::string_view given) {
  if (given.empty()) return {};
  std::error_code ignored;
  // Errors from absolute are ignored. lexically_normal drops . and .. steps: "." in /home/u/p
  // becomes /home/u/p/. and then /home/u/p/, and the loop strips the slash; a bare "/" is kept.
  std::string folder = std::filesystem::absolute(std::filesystem::path(given), ignored).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

void refresh_sessions() { index_all(); }

std::vector<SessionRecord> newest_sessions(std::string_view project) {
  std::vector<SessionRecord> records;
  for (const Summary& summary : copy_summaries()) {
    SessionRecord record = record_of(summary);
    if (project.empty() || record.cwd == project) records.push_back(std::move(record));
  }
  newest_first(records);
  return records;
}

std::unordered_map<std::string, SessionRecord> sessions_named(const std::vector<std::string>& ids) {
  // Looked up one by one: reading every record to find a page of results
  // took a tenth of a search command at 10,000 sessions.
  std::unordered_map<std::string, SessionRecord> found;
  for (const std::string& id : ids) {
    if (Summary summary = find_session(id)) found.emplace(id, record_of(summary));
  }
  return found;
}

std::vector<SessionRecord> sessions_by_id(std::string_view id) {
  std::vector<SessionRecord> found;
  if (id.empty()) return found;
  for (const Summary& summary : copy_summaries()) {
    SessionRecord record = record_of(summary);
    // An exact id returns at once as the only match, even when other ids begin with it too.
    if (record.id == id) return {std::move(record)};
    if (record.id.starts_with(id)) found.push_back(std::move(record));
  }
  newest_first(found);
  return found;
}

std::optional<SessionRecord> one_session(std::string_view id, std::string_view command) {
  std::vector<SessionRecord> found = sessions_by_id(id);
  // Otherwise nothing is returned and the reason goes to standard error; when several sessions
  // match, each is listed with its time and title.
  if (found.size() == 1) return std::move(found[0]);
  std::string text(id);
  if (found.empty()) {
    std::fprintf(stderr, "vellumark %.*s: no session's id is or begins with '%s'\n", static_cast<int>(command.size()),
                 command.data(), text.c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "vellumark %.*s: '%s' begins %zu sessions' ids; give more of it:\n",
               static_cast<int>(command.size()), command.data(), text.c_str(), found.size());
  for (const SessionRecord& session : found) {
    std::fprintf(stderr, "  %s  %s  %s\n", session.id.c_str(), local_time(session.ended).c_str(),
                 session.title.c_str());
  }
  return std::nullopt;
}

}  // namespace vellumark
