#include "api/session_endpoints.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "api/file_info.h"
#include "api/query.h"
#include "common/files.h"
#include "common/text.h"
#include "common/write_trouble.h"
#include "index/digest/digest_files.h"
#include "index/digest/pass.h"
#include "index/digest/session_map.h"
#include "index/live/live_status.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// Each path of a stored path → count map, in its order, with its count and
// its present file facts.
Json annotate_paths(const JsonObject& paths) {
  JsonObject annotated;
  annotated.reserve(paths.size());
  for (const auto& [path, count] : paths) {
    Json facts = file_info(path);
    JsonObject entry{{"count", count}};
    for (auto& fact : *facts.object()) entry.push_back(std::move(fact));
    annotated.emplace_back(path, Json(std::move(entry)));
  }
  return Json(std::move(annotated));
}

Reply json_text_reply(std::string body) {
  return Reply{.content_type = "application/json", .body = std::move(body)};
}

// `head`, then `summaries` (when given) as it is kept for every reply, then
// `tail`.
Reply summaries_reply(std::string head, std::shared_ptr<const std::string> summaries, std::string tail) {
  Reply reply = json_text_reply(std::move(head));
  if (summaries) reply.shared.push_back(std::move(summaries));
  reply.shared.push_back(std::make_shared<const std::string>(std::move(tail)));
  return reply;
}

// The digest named by the last segment of `path`, its paths annotated; a
// 404 reply when it has no digest file. Served from the digest file, not
// from the session map: a session whose transcript is gone keeps its digest file and
// is still shown. A session whose digest file could not be stored is parsed
// from its transcript instead, so every listed session opens. The id is the
// last path segment, undecoded, so the file always lies directly in
// CACHE_DIR.
std::variant<Json, Reply> annotated_digest(std::string_view path) {
  std::string id(path.substr(path.rfind('/') + 1));
  std::optional<Json> digest = unstored_digest(id);
  if (!digest) {
    std::string file = digest_path(id);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      return error_reply("not indexed", 404);
    }
    // Digest files are replaced in one step, so a read sees a whole file;
    // one that still cannot be read as a digest is a failure of the request.
    std::string bytes;
    if (!read_whole_file(file, bytes)) throw std::runtime_error("cannot read " + file);
    digest = parse_json(decode_text(bytes));
  }
  if (!digest || !digest->is_object()) throw std::runtime_error("not a digest: " + id);

  for (auto& [key, value] : *digest->object()) {
    if ((key == "written" || key == "edited") && value.is_object()) value = annotate_paths(*value.object());
  }
  return std::move(*digest);
}

}  // namespace

// The summaries are written once per change of the session map (summaries_text) and
// shared by every request until the next change; the live map and the
// progress record are added per request. The listing of running sessions can
// take seconds and runs with no lock held.
Reply get_sessions() {
  std::shared_ptr<const std::string> summaries = summaries_text();
  Json live = live_status();
  std::string tail = ", \"live\": ";
  write_json(tail, live);
  tail += ", \"progress\": ";
  write_json(tail, progress_json());  // as it stands now, after the listing
  tail += "}";
  return summaries_reply("{\"sessions\": ", std::move(summaries), std::move(tail));
}

// The `first` summaries with the latest "ended" (as text; a summary without
// one comes last), newest first.
std::vector<Summary> newest(std::vector<Summary> summaries, size_t first) {
  first = std::min(first, summaries.size());
  std::partial_sort(summaries.begin(), summaries.begin() + static_cast<std::ptrdiff_t>(first), summaries.end(),
                    [](const Summary& a, const Summary& b) { return a->ended > b->ended; });
  summaries.resize(first);
  return summaries;
}

Reply get_summaries(std::string_view query) {
  std::string head = "{\"sessions\": ";
  std::shared_ptr<const std::string> all;
  std::string first = query_value(query, "first");
  if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos && first.size() < 10) {
    std::vector<Summary> summaries = copy_summaries();
    size_t total = summaries.size();
    write_summaries(head, newest(std::move(summaries), std::stoul(first)));
    head += ", \"total\": " + std::to_string(total);
  } else {
    all = summaries_text();
  }
  std::string tail = ", \"progress\": ";
  write_json(tail, progress_json());
  tail += ", \"projectsDir\": ";
  write_json(tail, Json(PROJECTS_DIR));
  tail += "}";
  return summaries_reply(std::move(head), std::move(all), std::move(tail));
}

Reply get_live() { return json_reply(Json(JsonObject{{"live", live_status()}})); }

// The progress record, and, only while a store fails, what could not be
// written to the cache and why (common/write_trouble.h): the sessions are
// still served, from memory, but the user should know, and know when it is
// tried again. Otherwise the reply is the progress record alone, as callers
// of the status have always read it.
Reply get_status() {
  Json status = progress_json();
  JsonArray troubles;
  auto now = std::chrono::system_clock::now();
  for (const WriteTrouble& trouble : write_troubles()) {
    auto wait = std::chrono::ceil<std::chrono::seconds>(trouble.retry - now).count();
    troubles.emplace_back(JsonObject{
        {"store", Json(trouble.store)},
        {"reason", Json(trouble.reason)},
        {"failures", Json(trouble.failures)},
        {"retryIn", Json(static_cast<int64_t>(std::max<decltype(wait)>(wait, 0)))},
    });
  }
  if (!troubles.empty()) status.set("cacheTrouble", Json(std::move(troubles)));
  return json_reply(status);
}

// Served from the digest file alone, not from the session map: a session whose
// transcript is gone keeps its digest file and is still shown. The id is the
// last path segment, undecoded, so the file always lies directly in
// CACHE_DIR.
Reply get_session(std::string_view path) {
  std::variant<Json, Reply> digest = annotated_digest(path);
  if (Reply* missing = std::get_if<Reply>(&digest)) return std::move(*missing);
  Json& found = std::get<Json>(digest);
  Json live = live_status();
  const Json* entry = live.get(path.substr(path.rfind('/') + 1));
  found.set("live", entry ? *entry : Json());
  return json_reply(found);
}

Reply get_digest(std::string_view path) {
  std::variant<Json, Reply> digest = annotated_digest(path);
  if (Reply* missing = std::get_if<Reply>(&digest)) return std::move(*missing);
  return json_reply(std::get<Json>(digest));
}

}  // namespace vellumark
