#include "api/usage_endpoint.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/query.h"
#include "common/thread_annotations.h"
#include "index/digest/prices.h"
#include "index/digest/usage_store.h"

namespace vellumark {

namespace {

void add(UsageSums& sums, const TokenCounts& t, double cost, bool priced) {
  sums.tokens.input = saturating_add(sums.tokens.input, t.input);
  sums.tokens.output = saturating_add(sums.tokens.output, t.output);
  sums.tokens.cache_creation = saturating_add(sums.tokens.cache_creation, t.cache_creation);
  sums.tokens.cache_read = saturating_add(sums.tokens.cache_read, t.cache_read);
  sums.cost += cost;
  sums.unpriced |= !priced;
}

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::string two(int n) { return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

std::string date_text(int64_t year, int month, int day) {
  return std::to_string(year) + "-" + two(month) + "-" + two(day);
}

// The date of a day counted from 1970-01-01.
std::string date_of_day(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return date_text(yoe + era * 400 + (month <= 2), month, day);
}

// The local day an hour began on, and its week's and month's keys.
struct LocalDay {
  std::string date, week, month;
};

LocalDay local_day(int32_t hour) {
  time_t t = static_cast<time_t>(hour) * 3600;
  tm local{};
  if (!localtime_r(&t, &local)) return {"?", "?", "?"};
  int64_t year = int64_t{local.tm_year} + 1900;
  LocalDay day{date_text(year, local.tm_mon + 1, local.tm_mday), {}, std::to_string(year) + "-" + two(local.tm_mon + 1)};
  // Days since 1970 of the local date, by the civil calendar, then back to Monday.
  int64_t y = year - (local.tm_mon + 1 <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
  int64_t m = local.tm_mon + 1, doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + local.tm_mday - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  day.week = date_of_day(days - (local.tm_wday + 6) % 7);
  return day;
}

// A part of a model without a price has no cost; a row mixing it with
// priced ones has the priced ones' and says it is short.
void write_sums(JsonWriter& w, const UsageSums& s, bool priced_only_when_known) {
  json_name(w, "inputTokens");
  json_value(w, Json(s.tokens.input));
  json_name(w, "outputTokens");
  json_value(w, Json(s.tokens.output));
  json_name(w, "cacheCreationTokens");
  json_value(w, Json(s.tokens.cache_creation));
  json_name(w, "cacheReadTokens");
  json_value(w, Json(s.tokens.cache_read));
  json_name(w, "totalTokens");
  json_value(w, Json(total_tokens(s.tokens)));
  json_name(w, "cost");
  json_value(w, priced_only_when_known && s.unpriced ? Json() : Json(s.cost));
}

void write_group(JsonWriter& w, const UsageGroup& g, bool with_key, bool with_project, bool with_parts) {
  json_begin_object(w);
  if (with_key) {
    json_name(w, "key");
    json_text(w, g.key);
  }
  if (with_project) {
    json_name(w, "project");
    json_text(w, g.session ? std::string_view(g.session->project) : std::string_view());
  }
  write_sums(w, g.sums, false);
  json_name(w, "unpriced");
  json_value(w, Json(g.sums.unpriced));
  if (with_parts) {
    json_name(w, "by");
    json_begin_array(w);
    for (const UsagePart& p : g.parts) {
      json_begin_object(w);
      json_name(w, "key");
      json_text(w, p.key);
      write_sums(w, p.sums, true);
      json_end_object(w);
    }
    json_end_array(w);
  }
  json_end_object(w);
}

// A value the query gave, or null.
Json text_or_null(const std::string& date) { return date.empty() ? Json() : Json(date); }

template <typename Keyed>
bool by_cost(const Keyed& a, const Keyed& b) {
  if (a.sums.cost != b.sums.cost) return a.sums.cost > b.sums.cost;
  int64_t ta = total_tokens(a.sums.tokens), tb = total_tokens(b.sums.tokens);
  if (ta != tb) return ta > tb;
  return a.key < b.key;
}

}  // namespace

int64_t total_tokens(const TokenCounts& t) {
  return saturating_add(saturating_add(t.input, t.output), saturating_add(t.cache_creation, t.cache_read));
}

std::optional<UsageQuery> read_usage_query(std::string_view query, std::string& error) {
  UsageQuery q;
  if (std::string group = query_value(query, "group"); !group.empty()) q.group = group;
  if (std::string by = query_value(query, "by"); !by.empty()) q.by = by;
  q.from = query_value(query, "from");
  q.to = query_value(query, "to");
  q.project = query_value(query, "project");
  q.session = query_value(query, "session");
  static constexpr std::string_view kGroups[] = {"day", "week", "month", "project", "model", "session"};
  if (std::find(std::begin(kGroups), std::end(kGroups), q.group) == std::end(kGroups)) {
    error = "group must be day, week, month, project, model or session";
  } else if (q.by != "model" && q.by != "project" && q.by != "none") {
    error = "by must be model, project or none";
  } else if (!q.from.empty() && !is_date(q.from)) {
    error = "from must be a date, YYYY-MM-DD";
  } else if (!q.to.empty() && !is_date(q.to)) {
    error = "to must be a date, YYYY-MM-DD";
  } else {
    return q;
  }
  return std::nullopt;
}

UsageReport usage_report(const UsageQuery& q) {
  // The query's words, read once rather than for each of the history's rows.
  enum class Key { day, week, month, project, model, session };
  Key group = q.group == "day"       ? Key::day
              : q.group == "week"    ? Key::week
              : q.group == "month"   ? Key::month
              : q.group == "project" ? Key::project
              : q.group == "model"   ? Key::model
                                     : Key::session;
  bool by_time = group == Key::day || group == Key::week || group == Key::month;
  bool dated = by_time || !q.from.empty() || !q.to.empty();
  bool split = q.by != "none", by_model = q.by == "model";
  // Keys looked up are views of what outlives the loop: the copied map, its
  // usages, and the days looked up.
  std::vector<std::pair<std::string, Usage>> sessions = copy_usage();
  std::unordered_map<int32_t, LocalDay> days;            // an hour's, looked up once per report
  std::unordered_map<std::string_view, bool> priced;     // a model's
  std::unordered_map<std::string_view, size_t> placed;   // group key → place in `groups`
  std::vector<char> model_priced;
  UsageReport report{q, {}, {}, {}};
  std::vector<UsageGroup>& groups = report.rows;
  UsageGroup& totals = report.totals;
  if (group == Key::session) groups.reserve(sessions.size());

  for (auto& [id, usage] : sessions) {
    if (!q.session.empty() && id != q.session) continue;
    if (!q.project.empty() && usage->project != q.project) continue;
    model_priced.assign(usage->models.size(), false);
    for (size_t m = 0; m < usage->models.size(); ++m) {
      const std::string& name = usage->models[m];
      auto [it, fresh] = priced.try_emplace(name, false);
      if (fresh) it->second = !name.empty() && find_model_prices(name) != nullptr;
      model_priced[m] = it->second;
    }
    // A session's rows are all in its own group, or all in its project's.
    size_t session_group = SIZE_MAX;
    for (const UsageRow& row : usage->rows) {
      if (total_tokens(row.tokens) == 0) continue;
      const LocalDay* day = nullptr;
      if (dated) {
        auto [it, fresh] = days.try_emplace(row.hour);
        if (fresh) it->second = local_day(row.hour);
        day = &it->second;
        if (!q.from.empty() && day->date < q.from) continue;
        if (!q.to.empty() && day->date > q.to) continue;
      }
      const std::string& model = usage->models[row.model];
      size_t place = session_group;
      if (place == SIZE_MAX && group == Key::session) {
        // Ids are unique in the map, so a session's group is new, and its
        // key the copied id itself.
        place = session_group = groups.size();
        groups.push_back(UsageGroup{std::move(id), usage, {}, {}});
        if (split) groups.back().parts.reserve(by_model ? usage->models.size() : 1);
      } else if (place == SIZE_MAX) {
        const std::string& key = group == Key::day       ? day->date
                                 : group == Key::week    ? day->week
                                 : group == Key::month   ? day->month
                                 : group == Key::project ? usage->project
                                                         : model;
        auto [it, fresh] = placed.try_emplace(key, groups.size());
        if (fresh) groups.push_back(UsageGroup{key, nullptr, {}, {}});
        place = it->second;
        if (group == Key::project) session_group = place;
      }
      UsageGroup& g = groups[place];
      bool is_priced = model_priced[row.model];
      add(g.sums, row.tokens, row.cost, is_priced);
      add(totals.sums, row.tokens, row.cost, is_priced);
      if (!split) continue;
      std::string_view part_key = by_model ? model : usage->project;
      for (UsageGroup* into : {&g, &totals}) {
        auto part = std::find_if(into->parts.begin(), into->parts.end(), [&](const UsagePart& p) { return p.key == part_key; });
        if (part == into->parts.end()) part = into->parts.insert(into->parts.end(), UsagePart{part_key, {}});
        add(part->sums, row.tokens, row.cost, is_priced);
      }
    }
  }

  if (by_time) {
    std::sort(groups.begin(), groups.end(), [](const UsageGroup& a, const UsageGroup& b) { return a.key < b.key; });
  } else {
    std::sort(groups.begin(), groups.end(), by_cost<UsageGroup>);
  }
  // Parts come in the order the history's map happened to give them, which
  // differs from one start to the next: ordered, a reply reads the same.
  for (UsageGroup& g : groups) std::sort(g.parts.begin(), g.parts.end(), by_cost<UsagePart>);
  std::sort(totals.parts.begin(), totals.parts.end(), by_cost<UsagePart>);
  report.read.reserve(sessions.size());
  for (auto& kept : sessions) report.read.push_back(std::move(kept.second));
  return report;
}

void write_usage_report(std::string& out, const UsageReport& report) {
  const UsageQuery& q = report.query;
  bool with_parts = q.by != "none";
  JsonWriter w{out};
  json_begin_object(w);
  json_name(w, "group");
  json_text(w, q.group);
  json_name(w, "by");
  json_text(w, q.by);
  json_name(w, "from");
  json_value(w, text_or_null(q.from));
  json_name(w, "to");
  json_value(w, text_or_null(q.to));
  json_name(w, "project");
  json_value(w, text_or_null(q.project));
  json_name(w, "prices");
  json_text(w, kPriceTableSource);
  json_name(w, "rows");
  json_begin_array(w);
  for (const UsageGroup& g : report.rows) write_group(w, g, true, q.group == "session", with_parts);
  json_end_array(w);
  json_name(w, "totals");
  write_group(w, report.totals, false, false, with_parts);
  json_end_object(w);
}

namespace {

// The last few replies made, kept while USAGE is as they were made from. The
// page asks the same questions again on each visit and each refresh of its
// list, and a reply of every session takes tens of milliseconds to make at
// 10,000 sessions; between passes that change something, nothing in it can
// change (the time zone is the process's, and the prices are built in).
struct KeptReply {
  std::string query;
  uint64_t version;
  std::shared_ptr<const std::string> text;
};
constexpr size_t kKeptReplies = 4;
Mutex KEPT_LOCK;
std::vector<KeptReply> KEPT GUARDED_BY(KEPT_LOCK);  // the last used at the back

std::shared_ptr<const std::string> kept_reply(std::string_view query, uint64_t version) {
  MutexLock hold(KEPT_LOCK);
  auto it = std::find_if(KEPT.begin(), KEPT.end(), [&](const KeptReply& k) { return k.query == query; });
  if (it == KEPT.end() || it->version != version) return nullptr;
  std::rotate(it, it + 1, KEPT.end());
  return KEPT.back().text;
}

void keep_reply(std::string_view query, uint64_t version, std::shared_ptr<const std::string> text) {
  MutexLock hold(KEPT_LOCK);
  std::erase_if(KEPT, [&](const KeptReply& k) { return k.query == query; });
  if (KEPT.size() == kKeptReplies) KEPT.erase(KEPT.begin());
  KEPT.push_back(KeptReply{std::string(query), version, std::move(text)});
}

}  // namespace

Reply get_usage(std::string_view query) {
  std::string error;
  std::optional<UsageQuery> q = read_usage_query(query, error);
  if (!q) return error_reply(error, 400);
  Reply reply{.content_type = "application/json"};
  // Read before the report copies USAGE: a reply kept under it is of USAGE
  // then or later, never earlier.
  uint64_t version = usage_version();
  std::shared_ptr<const std::string> text = kept_reply(query, version);
  if (!text) {
    UsageReport report = usage_report(*q);
    // About 260 bytes a row unsplit, and 190 more a part: reserved, a reply
    // of megabytes is not copied as it grows.
    size_t parts = 0;
    for (const UsageGroup& g : report.rows) parts += g.parts.size();
    auto made = std::make_shared<std::string>();
    made->reserve(512 + 300 * report.rows.size() + 200 * parts);
    write_usage_report(*made, report);
    text = std::move(made);
    keep_reply(query, version, text);
  }
  reply.shared.push_back(std::move(text));
  return reply;
}

}  // namespace vellumark
