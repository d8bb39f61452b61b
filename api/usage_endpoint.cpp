#include "api/usage_endpoint.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/query.h"
#include "index/digest/prices.h"
#include "index/digest/usage_store.h"

namespace vellumark {

namespace {

struct Sums {
  TokenCounts tokens;
  double cost = 0;
  bool unpriced = false;  // some tokens are of a model without a price
};

struct Part {
  std::string key;
  Sums sums;
};

struct Group {
  std::string key, project;
  Sums sums;
  std::vector<Part> parts;
};

int64_t total_tokens(const TokenCounts& t) {
  return saturating_add(saturating_add(t.input, t.output), saturating_add(t.cache_creation, t.cache_read));
}

void add(Sums& sums, const TokenCounts& t, double cost, bool priced) {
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
void sums_members(JsonObject& out, const Sums& s, bool priced_only_when_known) {
  out.emplace_back("inputTokens", Json(s.tokens.input));
  out.emplace_back("outputTokens", Json(s.tokens.output));
  out.emplace_back("cacheCreationTokens", Json(s.tokens.cache_creation));
  out.emplace_back("cacheReadTokens", Json(s.tokens.cache_read));
  out.emplace_back("totalTokens", Json(total_tokens(s.tokens)));
  if (priced_only_when_known && s.unpriced) {
    out.emplace_back("cost", Json());
  } else {
    out.emplace_back("cost", Json(s.cost));
  }
}

Json group_json(const Group& g, bool with_key, bool with_project, bool with_parts) {
  JsonObject row;
  if (with_key) row.emplace_back("key", Json(g.key));
  if (with_project) row.emplace_back("project", Json(g.project));
  sums_members(row, g.sums, false);
  row.emplace_back("unpriced", Json(g.sums.unpriced));
  if (!with_parts) return Json(std::move(row));
  JsonArray parts;
  parts.reserve(g.parts.size());
  for (const Part& p : g.parts) {
    JsonObject part{{"key", Json(p.key)}};
    sums_members(part, p.sums, true);
    parts.emplace_back(std::move(part));
  }
  row.emplace_back("by", Json(std::move(parts)));
  return Json(std::move(row));
}

template <typename Keyed>
bool by_cost(const Keyed& a, const Keyed& b) {
  if (a.sums.cost != b.sums.cost) return a.sums.cost > b.sums.cost;
  int64_t ta = total_tokens(a.sums.tokens), tb = total_tokens(b.sums.tokens);
  if (ta != tb) return ta > tb;
  return a.key < b.key;
}

}  // namespace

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

Json usage_report(const UsageQuery& q) {
  bool by_time = q.group == "day" || q.group == "week" || q.group == "month";
  bool dated = by_time || !q.from.empty() || !q.to.empty();
  std::unordered_map<int32_t, LocalDay> days;       // an hour's, looked up once per report
  std::unordered_map<std::string, bool> priced;     // a model's
  std::unordered_map<std::string, size_t> placed;   // group key → place in `groups`
  std::vector<Group> groups;
  Group totals;

  for (const auto& [id, usage] : copy_usage()) {
    if (!q.session.empty() && id != q.session) continue;
    if (!q.project.empty() && usage->project != q.project) continue;
    std::vector<char> model_priced(usage->models.size());
    for (size_t m = 0; m < usage->models.size(); ++m) {
      const std::string& name = usage->models[m];
      auto [it, fresh] = priced.try_emplace(name, false);
      if (fresh) it->second = !name.empty() && find_model_prices(name) != nullptr;
      model_priced[m] = it->second;
    }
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
      const std::string& key = q.group == "day"     ? day->date
                               : q.group == "week"  ? day->week
                               : q.group == "month" ? day->month
                               : q.group == "project" ? usage->project
                               : q.group == "model"   ? model
                                                      : id;
      auto [it, fresh] = placed.try_emplace(key, groups.size());
      if (fresh) groups.push_back(Group{key, q.group == "session" ? usage->project : std::string(), {}, {}});
      Group& group = groups[it->second];
      bool is_priced = model_priced[row.model];
      add(group.sums, row.tokens, row.cost, is_priced);
      add(totals.sums, row.tokens, row.cost, is_priced);
      if (q.by == "none") continue;
      const std::string& part_key = q.by == "model" ? model : usage->project;
      for (Group* g : {&group, &totals}) {
        auto part = std::find_if(g->parts.begin(), g->parts.end(), [&](const Part& p) { return p.key == part_key; });
        if (part == g->parts.end()) part = g->parts.insert(g->parts.end(), Part{part_key, {}});
        add(part->sums, row.tokens, row.cost, is_priced);
      }
    }
  }

  if (by_time) {
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.key < b.key; });
  } else {
    std::sort(groups.begin(), groups.end(), by_cost<Group>);
  }
  std::sort(totals.parts.begin(), totals.parts.end(), by_cost<Part>);
  JsonArray rows;
  rows.reserve(groups.size());
  for (const Group& g : groups) rows.push_back(group_json(g, true, q.group == "session", q.by != "none"));
  return Json(JsonObject{
      {"group", Json(q.group)},
      {"by", Json(q.by)},
      {"from", q.from.empty() ? Json() : Json(q.from)},
      {"to", q.to.empty() ? Json() : Json(q.to)},
      {"project", q.project.empty() ? Json() : Json(q.project)},
      {"prices", Json(kPriceTableSource)},
      {"rows", Json(std::move(rows))},
      {"totals", group_json(totals, false, false, q.by != "none")},
  });
}

Reply get_usage(std::string_view query) {
  std::string error;
  std::optional<UsageQuery> q = read_usage_query(query, error);
  if (!q) return error_reply(error, 400);
  return json_reply(usage_report(*q));
}

}  // namespace vellumark
