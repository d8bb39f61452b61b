// Looks up a model name in the price table and prices one request made with it. find_model_prices
// lowercases the name, remembers the answer for each name under a lock, and tests each table
// model's match rules in table order. When nothing matches, it tries the name again with an
// eight-digit date rewritten with dashes. request_cost picks the price period for the request's
// time and splits the prompt into uncached input, five-minute writes, hour writes and cache reads.
// It prices each part at the tier the whole prompt reaches.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "index/digest/prices.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "common/thread_annotations.h"

namespace vellumark {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A pattern that fails to compile matches nothing. The pattern is used as written, not lowercased,
// but it is tested against the lowercased name.
bool regex_matches(const std::string& pattern, const std::string& subject) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                    nullptr),
      pcre2_code_free);
  if (!code) return false;
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                     nullptr) >= 0;
}

bool rule_matches(const MatchRule& rule, const std::string& name) {
  switch (rule.kind) {
    // The rule text is lowercased at each test; `name` arrives already lowercased from
    // find_model_prices.
    case MatchKind::equals: return name == lower(rule.text);
    case MatchKind::starts_with: return name.starts_with(lower(rule.text));
    case MatchKind::ends_with: return name.ends_with(lower(rule.text));
    case MatchKind::contains: return name.find(lower(rule.text)) != std::string::npos;
    case MatchKind::regex: return regex_matches(rule.text, name);
  }
  return false;
}

// The first model in table order whose rules match wins, so an earlier entry shadows a later one
// with overlapping rules.
const ModelPrices* first_match(const std::string& name) {
  for (const ModelPrices& model : model_prices()) {
    if (std::any_of(model.match.begin(), model.match.end(),
                    [&](const MatchRule& rule) { return rule_matches(rule, name); })) {
      return &model;
    }
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-20250514" → "-2025-05-14" where it is a date closing a part of the name.
std::string dashed_dates(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Example: in "m-20250514", the dash at i=1 is followed by eight digits starting "20", and i+9
    // is the end of the name. The loop writes "-2025-05-14", and `i += 8` skips the copied digits.
    bool date = name[i] == '-' && i + 9 <= name.size() && name.compare(i + 1, 2, "20") == 0 &&
                std::all_of(name.begin() + i + 1, name.begin() + i + 9, is_digit) &&
                (i + 9 == name.size() || name[i + 9] == '-' || name[i + 9] == ':');
    if (date) {
      int month = std::stoi(name.substr(i + 5, 2)), day = std::stoi(name.substr(i + 7, 2));
      // A month of 13 or a day of 00 leaves the dash and digits unchanged.
      date = month >= 1 && month <= 12 && day >= 1 && day <= 31;
    }
    if (!date) {
      out += name[i];
      continue;
    }
    out += "-" + name.substr(i + 1, 4) + "-" + name.substr(i + 5, 2) + "-" + name.substr(i + 7, 2);
    i += 8;
  }
  return out;
}

double per_token(const std::optional<Rate>& rate, double prompt) {
  if (!rate) return 0;
  double price = rate->base;
  for (const Tier& tier : rate->tiers) {
    // Tiers rise by start, so the last one the prompt exceeds wins. With base 3 and tier {200000,
    // 6}, a prompt of 250000 pays 6 per million (0.000006 a token), while exactly 200000 stays at
    // base.
    if (prompt > static_cast<double>(tier.start)) price = tier.price;
  }
  return price / 1e6;
}

}  // namespace

const ModelPrices* find_model_prices(std::string_view model) {
  // Few names recur in a history, and the regular expressions are compiled
  // at each test, so every name is looked up once.
  static Mutex lock;
  static std::unordered_map<std::string, const ModelPrices*> known GUARDED_BY(lock);
  std::string name = lower(model);
  MutexLock hold(lock);
  // Misses are stored as null too, so an unknown name is never matched again.
  auto [it, fresh] = known.try_emplace(name, nullptr);
  if (!fresh) return it->second;
  const ModelPrices* found = first_match(name);
  if (!found) {
    std::string dashed = dashed_dates(name);
    if (dashed != name) found = first_match(dashed);
  }
  return it->second = found;
}

double request_cost(const ModelPrices& model, const TokenCounts& tokens, int64_t time) {
  if (model.periods.empty()) return 0;
  // The last period begun by `time`; the first serves a time before all.
  const PricePeriod* period = &model.periods.front();
  for (auto it = model.periods.rbegin(); it != model.periods.rend(); ++it) {
    if (it->start_day == kAlways || time >= int64_t{it->start_day} * 86400) {
      period = &*it;
      break;
    }
  }
  const Rates& rates = period->rates;
  double input = static_cast<double>(tokens.input), output = static_cast<double>(tokens.output);
  double written = static_cast<double>(tokens.cache_creation), read = static_cast<double>(tokens.cache_read);
  double prompt = input + written + read;
  // Hour writes count only when the model prices them; otherwise they fall into the five-minute
  // writes, or into uncached input when writes have no price either. Example: input 100, written
  // 50 (20 of them hourly), read 30 gives prompt 180, hour 20, minutes 30, cached 30, uncached
  // 100.
  double hour = rates.cache_write_1h ? std::min(static_cast<double>(tokens.cache_creation_1h), written) : 0;
  double minutes = rates.cache_write ? written - hour : 0;
  double cached = rates.cache_read ? read : 0;
  double uncached = prompt - hour - minutes - cached;
  return uncached * per_token(rates.input, prompt) + output * per_token(rates.output, prompt) +
         minutes * per_token(rates.cache_write, prompt) + hour * per_token(rates.cache_write_1h, prompt) +
         cached * per_token(rates.cache_read, prompt);
}

}  // namespace vellumark
