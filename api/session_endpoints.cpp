#include "api/session_endpoints.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/file_info.h"
#include "common/files.h"
#include "common/text.h"
#include "index/indexer.h"
#include "index/live_status.h"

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

}  // namespace

// The summaries are written once per change of INDEX (summaries_text) and
// shared by every request until the next change; the live map and the
// progress record are added per request. The listing of running sessions can
// take seconds and runs with no lock held.
Reply get_sessions() {
  std::shared_ptr<const std::string> summaries = summaries_text();
  Json live = live_status();
  std::string reply;
  reply.reserve(summaries->size() + 256);
  reply += "{\"sessions\": ";
  reply += *summaries;
  reply += ", \"live\": ";
  write_json(reply, live);
  reply += ", \"progress\": ";
  write_json(reply, progress_json());  // as it stands now, after the listing
  reply += "}";
  return Reply{.content_type = "application/json", .body = std::move(reply)};
}

Reply get_status() { return json_reply(progress_json()); }

// Served from the digest file, not from INDEX: a session whose transcript is
// gone keeps its digest file and is still shown. A session whose digest file
// could not be stored is parsed from its transcript instead, so every listed
// session opens. The id is the last path segment, undecoded, so the file
// always lies directly in CACHE_DIR.
Reply get_session(std::string_view path) {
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
  Json live = live_status();
  const Json* entry = live.get(id);
  digest->set("live", entry ? *entry : Json());
  return json_reply(*digest);
}

}  // namespace vellumark
