/*
 * Tallies token usage from transcript lines and turns it into rows by hour and model, with
 * list-price costs. tally_usage takes lines in order and tracks the latest valid timestamp. It
 * keys each message by id and request id, so repeated lines of one message replace its tokens
 * instead of adding to them. session_usage fills unknown times with the earliest known one,
 * buckets by UTC hour and model, sums tokens with saturation, and adds request_cost for models the
 * price table knows.
 */
#include "index/digest/usage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace vellumark {

namespace {

using simdjson::dom::element;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are shifted to begin in March. Check for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Adjusts negative years so the division rounds toward minus infinity.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// False when fewer than `n` characters remain or one is not a digit.
bool digits(std::string_view s, size_t at, size_t n, int64_t& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Writes the message's key into `key`, or leaves it empty when the line
// lacks an id or a request id.
void message_key(simdjson::dom::object message, simdjson::dom::object entry, std::string& key) {
  key.clear();
  std::string_view id = non_empty_text(message.at_key("id"));
  std::string_view request = non_empty_text(entry.at_key("requestId"));
  if (id.empty() || request.empty()) return;
  // The length keeps apart ids that would join into the same text.
  char length[24];
  // The key is "<id length>:<id><request>". Id "ab" with request "creq" gives "2:abcreq", kept
  // apart from id "abc" with request "req", which gives "3:abcreq".
  int n = std::snprintf(length, sizeof length, "%zu:", id.size());
  key.append(length, static_cast<size_t>(n)).append(id).append(request);
}

uint32_t model_index(UsageTally& tally, std::string_view model) {
  auto named = std::find(tally.models.begin(), tally.models.end(), model);
  if (named == tally.models.end()) named = tally.models.emplace(tally.models.end(), model);
  return static_cast<uint32_t>(named - tally.models.begin());
}

TokenCounts tokens_of(simdjson::dom::object usage) {
  TokenCounts t;
  t.input = token_count(usage.at_key("input_tokens"));
  t.output = token_count(usage.at_key("output_tokens"));
  t.cache_creation = token_count(usage.at_key("cache_creation_input_tokens"));
  t.cache_read = token_count(usage.at_key("cache_read_input_tokens"));
  simdjson::dom::object split;
  if (usage.at_key("cache_creation").get_object().get(split) == simdjson::SUCCESS) {
    // Hour writes never exceed all writes.
    t.cache_creation_1h = std::min(token_count(split.at_key("ephemeral_1h_input_tokens")), t.cache_creation);
  }
  return t;
}

void add_to(TokenCounts& sum, const TokenCounts& t) {
  sum.input = saturating_add(sum.input, t.input);
  sum.output = saturating_add(sum.output, t.output);
  sum.cache_creation = saturating_add(sum.cache_creation, t.cache_creation);
  sum.cache_creation_1h = saturating_add(sum.cache_creation_1h, t.cache_creation_1h);
  sum.cache_read = saturating_add(sum.cache_read, t.cache_read);
}

}  // namespace

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // On overflow the sum sticks at the limit on the side of b's sign.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

int64_t token_count(simdjson::simdjson_result<element> value) {
  element found;
  if (std::move(value).get(found) != simdjson::SUCCESS) return 0;
  int64_t whole;
  // Negative integers count 0, and integers beyond int64 count INT64_MAX. Doubles are truncated,
  // with NaN or non-positive values giving 0 and huge ones giving INT64_MAX.
  if (found.get_int64().get(whole) == simdjson::SUCCESS) return std::max<int64_t>(whole, 0);
  uint64_t wide;
  if (found.get_uint64().get(wide) == simdjson::SUCCESS) return INT64_MAX;
  double real;
  if (found.get_double().get(real) != simdjson::SUCCESS || !(real > 0)) return 0;  // NaN too
  if (real >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(real);
}

// Accepts "YYYY-MM-DDTHH:MM:SS" or a space in place of T, ignores a fraction, and applies an
// optional ±HH:MM offset; other trailing text such as "Z" is ignored. "…T01:00:00+01:00" gives
// midnight UTC. A second of 60 is allowed.
int64_t utc_seconds(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return kNoTime;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return kNoTime;
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9';) ++at;
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int64_t oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om)) {
      return kNoTime;
    }
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

void tally_usage(UsageTally& tally, simdjson::dom::object entry, const EntryFields& fields) {
  int64_t time = utc_seconds(non_empty_text(fields.timestamp));
  // A line without a valid timestamp takes the time of the last line that had one.
  if (time != kNoTime) tally.last_time = time;
  simdjson::dom::object message, usage;
  if (!fields.message || fields.message->get_object().get(message) != simdjson::SUCCESS) return;
  if (message.at_key("usage").get_object().get(usage) != simdjson::SUCCESS) return;

  MessageUsage seen{model_index(tally, non_empty_text(message.at_key("model"))), tally.last_time, tokens_of(usage)};
  message_key(message, entry, tally.key);
  size_t place = tally.messages.size();
  // A repeat of the previous line's key reuses its place without a map lookup. Otherwise the map
  // gives the key's first place, and a message without a key is always appended.
  if (!tally.key.empty() && !tally.messages.empty() && tally.key == tally.last_key) {
    place = tally.last;
  } else if (!tally.key.empty()) {
    place = tally.keyed.try_emplace(tally.key, place).first->second;
  }
  tally.last = place;
  // The swap keeps this key for the next line and reuses the old buffer.
  tally.last_key.swap(tally.key);
  if (place == tally.messages.size()) {
    tally.messages.push_back(seen);
    return;
  }
  MessageUsage& kept = tally.messages[place];
  // The kept entry keeps its model when the new index is 0 and its time when the new one is
  // unknown; tokens always take the latest line's.
  if (seen.model != 0) kept.model = seen.model;
  if (seen.time != kNoTime) kept.time = seen.time;
  kept.tokens = seen.tokens;
}

SessionUsage session_usage(const UsageTally& tally, std::string project) {
  SessionUsage usage;
  usage.project = std::move(project);
  int64_t earliest = kNoTime;
  for (const MessageUsage& m : tally.messages) {
    if (m.time != kNoTime && (earliest == kNoTime || m.time < earliest)) earliest = m.time;
  }
  // With no known time at all, every message falls in the hour starting at zero.
  if (earliest == kNoTime) earliest = 0;

  std::vector<const ModelPrices*> prices;
  std::map<std::pair<int32_t, uint32_t>, UsageRow> rows;
  for (const MessageUsage& m : tally.messages) {
    const std::string& name = tally.models[m.model];
    auto named = std::find(usage.models.begin(), usage.models.end(), name);
    uint32_t model = static_cast<uint32_t>(named - usage.models.begin());
    if (named == usage.models.end()) {
      usage.models.push_back(name);
      // An empty model name gets no price. `prices` runs parallel to usage.models.
      prices.push_back(name.empty() ? nullptr : find_model_prices(name));
    }
    int64_t time = m.time == kNoTime ? earliest : m.time;
    // Floors negative times, so -1 lands in hour -1 rather than hour 0.
    int64_t hour = time >= 0 ? time / 3600 : (time - 3599) / 3600;
    auto hour32 = static_cast<int32_t>(std::clamp<int64_t>(hour, INT32_MIN, INT32_MAX));
    // The std::map orders rows by hour, then by model index.
    UsageRow& row = rows[{hour32, model}];
    row.hour = hour32;
    row.model = model;
    add_to(row.tokens, m.tokens);
    if (prices[model]) row.cost += request_cost(*prices[model], m.tokens, time);
  }
  usage.rows.reserve(rows.size());
  for (auto& [place, row] : rows) usage.rows.push_back(row);
  return usage;
}

}  // namespace vellumark
