#include "index/live/live_status.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.h"
#include "common/ordered_map.h"
#include "common/text.h"
#include "platform/claude_tool.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// The map under construction; a later entry for a known id replaces the
// earlier one in its place.
using LiveMap = OrderedMap<Json>;

Json live_entry(Json status, Json kind, Json name) {
  return Json(JsonObject{{"status", std::move(status)}, {"kind", std::move(kind)}, {"name", std::move(name)}});
}

// Sources report values as they like: a present key is copied whatever it
// holds (null and "" included); only an absent key takes the fallback.
Json member_or(const Json& record, std::string_view key, const Json& fallback) {
  const Json* value = record.get(key);
  return value ? *value : fallback;
}

// Bytes that are not valid UTF-8 are repaired with U+FFFD, as everywhere this
// system reads text, rather than costing the whole file or listing.
std::optional<Json> parse_text(std::string_view bytes) { return parse_json(decode_text(bytes)); }

// A file that cannot be read or parsed, that is no object, or whose
// "sessionId" is absent or no text, is skipped: it may be caught mid-write,
// and a later call reads it again.
void add_registry(LiveMap& map) {
  for (const std::string& path : list_files(LIVE_DIR, ".json")) {
    std::string bytes;
    if (!read_whole_file(path, bytes)) continue;
    std::optional<Json> file = parse_text(bytes);
    const Json* id = file ? file->get("sessionId") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    map[*id->string()] = live_entry(member_or(*file, "status", Json("live")),
                                    member_or(*file, "kind", Json("interactive")),
                                    member_or(*file, "name", Json()));
  }
}

// Only a run that ended counts: a tool that is missing, cannot be executed
// or overran its limit adds nothing. Its exit status and standard error say
// nothing we use; output that is no array, and elements that are no objects
// or whose id is empty or no text, are passed over. The registry, read first,
// wins for a session both name, and the first element for an id wins.
void add_agents_listing(LiveMap& map) {
  ProcessResult run = run_agents_listing();
  if (run.outcome != ProcessResult::Outcome::exited) return;
  std::optional<Json> output = parse_text(run.out);  // empty output: no array, nothing added
  const JsonArray* agents = output ? output->array() : nullptr;
  if (agents == nullptr) return;
  for (const Json& agent : *agents) {
    const Json* id_value = agent.get("sessionId");
    const std::string* id = id_value ? id_value->string() : nullptr;
    if (id == nullptr || id->empty() || map.contains(*id)) continue;
    const Json* state = agent.get("state");
    Json status = state && state->non_empty() ? *state : member_or(agent, "status", Json());
    map[*id] = live_entry(std::move(status), member_or(agent, "kind", Json()),
                          member_or(agent, "name", Json()));
  }
}

}  // namespace

Json live_status() {
  LiveMap map;
  add_registry(map);
  add_agents_listing(map);
  return Json(map.take());
}

}  // namespace vellumark
