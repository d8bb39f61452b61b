// List prices of Claude's models, in US dollars per million tokens, from a
// table generated at build time (scripts/price_table.mjs) out of the npm
// package @pydantic/genai-prices that web/package-lock.json pins. A model's
// price may change on a date, and past a prompt size (a tier); cache writes
// that live an hour may cost more than those of five minutes. A model the
// table does not know has no price: nothing is guessed for it.
//
// The table is read-only once built; find_model_prices may be called from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

enum class MatchKind { equals, starts_with, ends_with, contains, regex };

// One way a model name may name the table's model, tested on the name in
// lower case.
struct MatchRule {
  MatchKind kind;
  std::string text;
};

// Past `start` tokens of prompt (input, cache writes and cache reads of the
// one request together), every token of the request costs `price`.
struct Tier {
  int64_t start;
  double price;
};

struct Rate {
  double base;
  std::vector<Tier> tiers;  // by rising start
};

// No value: the model has no price of that kind, and its tokens are priced
// as the kind they are part of (an unpriced cache read as input).
struct Rates {
  std::optional<Rate> input, output, cache_write, cache_write_1h, cache_read;
};

inline constexpr int32_t kAlways = INT32_MIN;

// Prices from `start_day` (days since 1970-01-01, UTC) on.
struct PricePeriod {
  int32_t start_day;
  Rates rates;
};

struct ModelPrices {
  std::string id;
  std::vector<MatchRule> match;  // any one of them
  std::vector<PricePeriod> periods;
};

// What the table was made from, as "<package> <version>".
extern const char* const kPriceTableSource;

const std::vector<ModelPrices>& model_prices();

// The table's model for a model name as a transcript gives it, or null.
// A name with a date written as -YYYYMMDD is tried again as -YYYY-MM-DD.
const ModelPrices* find_model_prices(std::string_view model);

// One request's tokens, as its usage reports them: cache_creation counts
// every cache write, cache_creation_1h those of them that live an hour.
struct TokenCounts {
  int64_t input = 0, output = 0, cache_creation = 0, cache_creation_1h = 0, cache_read = 0;
  bool operator==(const TokenCounts&) const = default;
};

// The list price in US dollars of one request made at `time` (seconds since
// 1970, UTC): the prices of the period it falls in, at the tier its prompt
// reaches.
double request_cost(const ModelPrices& model, const TokenCounts& tokens, int64_t time);

}  // namespace vellumark
