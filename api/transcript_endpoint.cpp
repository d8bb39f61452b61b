/*
 * Serves a session's conversation and its Markdown export. get_transcript resolves the id to an
 * indexed transcript, optionally swaps in a subagent run's transcript, and loads its conversation
 * map. It then checks the paging numbers and answers with find matches, one whole entry, or a
 * page, in that order of precedence. get_export checks the same index, then asks for the whole
 * conversation as Markdown.
 */
#include "api/transcript_endpoint.h"

#include <optional>
#include <string>

#include "api/query.h"
#include "index/conversation/conversation.h"
#include "index/conversation/export.h"

namespace vellumark {

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 1000;

// A query member as a whole number: `fallback` when absent, no value when it
// is not a decimal number of at most nine digits.
std::optional<int64_t> number_in(std::string_view query, std::string_view name, int64_t fallback) {
  // An empty member gives `fallback`, so `prompt` and `entry` can be -1 only by default: "-1" in
  // the query is refused because '-' is not a digit. Nine digits at most keeps `n` below 10^9, so
  // the sum cannot overflow; for example "42" gives 42.
  std::string text = query_value(query, name);
  if (text.empty()) return fallback;
  if (text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// The transcript comes from the session's digest, never from the request: the
// id only picks an indexed session, and the agent id only picks among the
// subagent transcripts listed beside it.
Reply get_transcript(std::string_view path, std::string_view query) {
  std::string_view id = path.substr(path.rfind('/') + 1);
  std::optional<std::string> transcript = indexed_transcript(id);
  if (!transcript) return error_reply("not indexed", 404);
  std::string agent = query_value(query, "agent");
  if (!agent.empty()) {
    transcript = subagent_transcript(*transcript, agent);
    if (!transcript) return error_reply("no such subagent run", 404);
  }
  std::shared_ptr<const ConversationMap> map = conversation_map(*transcript);
  if (!map) return error_reply("no transcript", 404);

  std::optional<int64_t> from = number_in(query, "from", 0);
  std::optional<int64_t> prompt = number_in(query, "prompt", -1);
  std::optional<int64_t> limit = number_in(query, "limit", kDefaultLimit);
  std::optional<int64_t> entry = number_in(query, "entry", -1);
  // `from` may equal the total, which gives an empty page. -1 for `prompt` or `entry` means the
  // member was absent and passes the upper-bound checks.
  if (!from || !prompt || !limit || !entry || *from > map->total || *limit < 1 || *limit > kMaxLimit ||
      *prompt >= static_cast<int64_t>(map->prompt_entries.size()) || *entry >= map->total) {
    return error_reply("bad paging", 400);
  }

  JsonObject reply{{"id", Json(id)},
                   {"agentId", agent.empty() ? Json() : Json(agent)},
                   {"total", Json(map->total)}};
  // A find answers before an entry or page is read, even when those members are also given.
  if (std::string words = query_value(query, "find"); !words.empty()) {
    JsonArray matches;
    for (int64_t n : find_in_conversation(*transcript, *map, words)) matches.emplace_back(n);
    reply.emplace_back("matches", Json(std::move(matches)));
    return json_reply(Json(std::move(reply)));
  }
  if (*entry >= 0) {
    JsonArray one = read_conversation(*transcript, *map, *entry, 1, true);
    reply.emplace_back("entry", one.empty() ? Json() : std::move(one.front()));
    return json_reply(Json(std::move(reply)));
  }
  // A prompt number replaces `from` with the entry where that prompt begins; the check above keeps
  // the index inside `prompt_entries`.
  if (*prompt >= 0) from = map->prompt_entries[static_cast<size_t>(*prompt)];
  reply.emplace_back("prompts", Json(static_cast<int64_t>(map->prompt_entries.size())));
  reply.emplace_back("from", Json(*from));
  reply.emplace_back("entries", Json(read_conversation(*transcript, *map, *from, *limit, false)));
  return json_reply(Json(std::move(reply)));
}

Reply get_export(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  // "abc.md" gives the id "abc"; any other ending is treated as not indexed.
  if (!name.ends_with(".md")) return error_reply("not indexed", 404);
  std::string_view id = name.substr(0, name.size() - 3);
  if (!indexed_transcript(id)) return error_reply("not indexed", 404);
  std::optional<std::string> markdown = conversation_markdown(id);
  if (!markdown) return error_reply("no transcript", 404);
  return Reply{.content_type = "text/markdown; charset=utf-8", .body = std::move(*markdown)};
}

}  // namespace vellumark
