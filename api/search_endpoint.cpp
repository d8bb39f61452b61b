#include "api/search_endpoint.h"

#include <charconv>
#include <optional>
#include <string>
#include <unordered_set>

#include "api/query.h"
#include "common/text.h"
#include "common/write_trouble.h"
#include "index/search/db.h"
#include "index/search/query.h"
#include "index/search/search.h"
#include "index/search/writer.h"

namespace vellumark {

namespace {

Reply bad_request(std::string_view why) { return error_reply(why, 400); }

// A whole number of at least 1, at most kMaxLimit; none when it is not one.
std::optional<size_t> limit_of(std::string_view text) {
  if (text.empty()) return kDefaultLimit;
  if (text.size() > 9) return text.find_first_not_of("0123456789") == std::string_view::npos
                                  ? std::optional<size_t>(kMaxLimit)
                                  : std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return std::min(n, kMaxLimit);
}

// A whole number from 0; none when it is not one.
std::optional<size_t> offset_of(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "a,b,c" as a set of ids; empty pieces are no ids.
std::unordered_set<std::string> ids_of(std::string_view text) {
  std::unordered_set<std::string> ids;
  while (!text.empty()) {
    size_t comma = std::min(text.find(','), text.size());
    if (comma) ids.emplace(text.substr(0, comma));
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return ids;
}

Json hit_json(const SearchHit& hit) {
  JsonArray marks;
  for (auto [start, end] : hit.marks) marks.emplace_back(JsonArray{Json(start), Json(end)});
  return Json(JsonObject{
      {"where", Json(where_name(hit.where))},
      {"prompt", Json(hit.prompt)},
      {"entry", hit.entry < 0 ? Json() : Json(hit.entry)},
      {"t", hit.t.empty() ? Json() : Json(hit.t)},
      {"snippet", Json(hit.snippet)},
      {"marks", Json(std::move(marks))},
  });
}

Json result_json(const SearchResult& result) {
  JsonArray hits;
  for (const SearchHit& hit : result.hits) hits.push_back(hit_json(hit));
  return Json(JsonObject{
      {"id", Json(result.id)},
      {"score", Json(result.score)},
      {"cwd", Json(result.cwd)},
      {"ended", Json(result.ended)},
      {"nPrompts", Json(result.n_prompts)},
      {"hits", Json(std::move(hits))},
  });
}

// Why the index cannot be written, when it cannot: it then answers what it
// held, and stays incomplete until the cache takes writes again.
Json unwritable_reason() {
  for (const WriteTrouble& trouble : write_troubles()) {
    if (trouble.store == kSearchStore) return Json(trouble.reason);
  }
  return Json();
}

}  // namespace

Reply get_search(std::string_view query, const std::function<bool()>& client_gone) {
  std::string q = query_value(query, "q");
  if (strip_space(q).empty()) return bad_request("missing q");
  if (q.size() > kMaxQueryBytes) return bad_request("q is longer than 1000 bytes");
  if (std::string why = query_beyond_bounds(q); !why.empty()) return bad_request(why);
  std::optional<size_t> limit = limit_of(query_value(query, "limit"));
  if (!limit) return bad_request("limit must be a whole number from 1");
  std::optional<size_t> offset = offset_of(query_value(query, "offset"));
  if (!offset) return bad_request("offset must be a whole number");
  SearchFilter filter{query_value(query, "project"), query_value(query, "from"), query_value(query, "to")};
  if (std::string ids = query_value(query, "ids"); !ids.empty()) filter.ids = ids_of(ids);
  filter.newest = query_value(query, "order") == "newest";

  // Read before the search: once the index is complete, a search that
  // starts after sees all of it, while one that began before may not.
  bool complete = SEARCH_COMPLETE.load();
  SearchBudget budget{.deadline = std::chrono::steady_clock::now() + kSearchTime, .gone = client_gone};
  size_t total = 0;
  JsonArray results;
  try {
    for (const SearchResult& result : search_sessions(q, *limit, filter, &total, *offset, &budget)) {
      results.push_back(result_json(result));
    }
  } catch (const SearchBusy&) {
    return error_reply("busy", 503);
  }
  std::optional<std::string> suggestion;
  try {
    if (total < kFewMatches && !budget.ran_out) suggestion = suggest_query(q, &budget);
  } catch (const SearchBusy&) {
    // The results stand without a suggestion.
  }
  return json_reply(Json(JsonObject{
      {"results", Json(std::move(results))},
      {"total", Json(static_cast<int64_t>(total))},
      {"complete", Json(complete)},
      {"suggestion", suggestion ? Json(*suggestion) : Json()},
      {"partial", Json(budget.ran_out)},
      {"unwritable", unwritable_reason()},
  }));
}

}  // namespace vellumark
