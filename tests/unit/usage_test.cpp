/*
 * Tests the usage rules in parse_session with a UsageTally, and session_usage, which folds the
 * tally into rows by hour and model priced at each request's time. Each message and request id
 * pair counts only its last usage, wherever it appears across the main and subagent transcripts.
 * Lines lacking a request id count alone. Mistyped or negative counts become zero, and oversized
 * ones saturate at INT64_MAX. The file also checks utc_seconds, and price lookup by model name,
 * date and tier through find_model_prices and request_cost.
 */
#include "index/digest/usage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "index/digest/parser.h"
#include "index/digest/prices.h"
#include "support/test_home.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::write_file;

// An assistant line; `ids` is "" for none, else "<message id>/<request id>".
std::string line(std::string_view ids, std::string_view usage_json, std::string_view model = "claude-opus-4-1",
                 std::string_view timestamp = "2025-08-24T04:16:37.216Z") {
  std::string message_id, request_id;
  if (size_t slash = ids.find('/'); slash != std::string_view::npos) {
    // An id with nothing after the slash gives a message id but no requestId field.
    message_id = ",\"id\":\"" + std::string(ids.substr(0, slash)) + "\"";
    if (slash + 1 < ids.size()) request_id = ",\"requestId\":\"" + std::string(ids.substr(slash + 1)) + "\"";
  }
  // An empty usage_json leaves out the usage key altogether, unlike a usage that is present but
  // mistyped.
  std::string usage = usage_json.empty() ? "" : ",\"usage\":" + std::string(usage_json);
  return "{\"type\":\"assistant\",\"timestamp\":\"" + std::string(timestamp) + "\"" + request_id +
         ",\"message\":{\"model\":\"" + std::string(model) + "\"" + message_id + usage + ",\"content\":[]}}";
}

std::string usage(int64_t in, int64_t out, int64_t created, int64_t read) {
  return "{\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" + std::to_string(out) +
         ",\"cache_creation_input_tokens\":" + std::to_string(created) +
         ",\"cache_read_input_tokens\":" + std::to_string(read) + "}";
}

// Sums four counts with saturating_add, so the huge case tops out at INT64_MAX. The fourth
// TokenCounts field, the hour-long share of cache writes, is neither summed nor checked.
TokenCounts total(const SessionUsage& u) {
  TokenCounts sum;
  for (const UsageRow& row : u.rows) {
    sum.input = saturating_add(sum.input, row.tokens.input);
    sum.output = saturating_add(sum.output, row.tokens.output);
    sum.cache_creation = saturating_add(sum.cache_creation, row.tokens.cache_creation);
    sum.cache_read = saturating_add(sum.cache_read, row.tokens.cache_read);
  }
  return sum;
}

struct Case {
  const char* name;
  std::vector<std::string> main, subagent;
  TokenCounts expected;
};

class UsageRule : public ::testing::TestWithParam<Case> {};

TEST_P(UsageRule, EachMessageCountsItsLastUsageOnce) {
  const Case& c = GetParam();
  TestHome home;
  std::string path = home.write_transcript("p", "s1", c.main);
  if (!c.subagent.empty()) {
    std::string text;
    for (const std::string& l : c.subagent) text += l + "\n";
    // Subagent lines go to a file under the session's own folder, which parse_session reads
    // together with the main transcript, as the split case shows.
    write_file(home.projects() + "/p/s1/subagents/agent-a.jsonl", text);
  }
  UsageTally tally;
  ASSERT_TRUE(parse_session(path, nullptr, &tally));
  TokenCounts got = total(session_usage(tally, ""));
  EXPECT_EQ(got.input, c.expected.input);
  EXPECT_EQ(got.output, c.expected.output);
  EXPECT_EQ(got.cache_creation, c.expected.cache_creation);
  EXPECT_EQ(got.cache_read, c.expected.cache_read);
}

constexpr int64_t kMax = INT64_MAX;

// Worked cases: in TwoMessages, m1's last output 5 plus m2's 2 gives 7. In the split case, the
// subagent's later m1 line, output 50, replaces the main one and m9 adds 1, giving 51. A
// fractional 2.9 counts as 2, while a string, null or true counts 0. In HugeSaturates, the first
// line's out-of-range numbers become INT64_MAX, and adding the second line's counts keeps them
// there.
INSTANTIATE_TEST_SUITE_P(
    Usage, UsageRule,
    ::testing::Values(
        Case{"OneLine", {line("m1/r1", usage(3, 4, 5, 6))}, {}, {3, 4, 5, 0, 6}},
        Case{"GrowingOutputCountsTheLast",
             {line("m1/r1", usage(3, 4, 3628, 11506)), line("m1/r1", usage(3, 98, 3628, 11506))},
             {},
             {3, 98, 3628, 0, 11506}},
        Case{"TwoMessages",
             {line("m1/r1", usage(1, 1, 1, 1)), line("m2/r2", usage(2, 2, 2, 2)), line("m1/r1", usage(1, 5, 1, 1))},
             {},
             {3, 7, 3, 0, 3}},
        Case{"SplitAcrossMainAndSubagent",
             {line("m1/r1", usage(3, 4, 10, 20))},
             {line("m1/r1", usage(3, 50, 10, 20)), line("m9/r9", usage(1, 1, 1, 1))},
             {4, 51, 11, 0, 21}},
        Case{"SameMessageOtherRequestIsAnother",
             {line("m1/r1", usage(1, 1, 1, 1)), line("m1/r2", usage(1, 1, 1, 1))},
             {},
             {2, 2, 2, 0, 2}},
        Case{"MissingIdsCountAlone",
             {line("", usage(1, 2, 3, 4)), line("", usage(1, 2, 3, 4)), line("m1/", usage(1, 2, 3, 4)),
              line("m1/", usage(1, 2, 3, 4))},
             {},
             {4, 8, 12, 0, 16}},
        Case{"AbsentUsageKeepsTheLastSeen",
             {line("m1/r1", usage(1, 9, 1, 1)), line("m1/r1", ""), line("m2/r2", "")},
             {},
             {1, 9, 1, 0, 1}},
        Case{"MistypedUsageCountsZero",
             {line("", "\"many\""), line("", "[1,2]"),
              line("", "{\"input_tokens\":\"7\",\"output_tokens\":null,\"cache_read_input_tokens\":true,"
                       "\"cache_creation_input_tokens\":2.9}")},
             {},
             {0, 0, 2, 0, 0}},
        Case{"NegativeCountsZero", {line("", usage(-5, -1, 4, -9))}, {}, {0, 0, 4, 0, 0}},
        Case{"HugeSaturates",
             {line("", "{\"input_tokens\":18446744073709551615,\"output_tokens\":1e300,"
                       "\"cache_read_input_tokens\":123456789012345678901234567890}"),
              line("", usage(kMax, kMax, kMax, 1))},
             {},
             {kMax, kMax, kMax, 0, kMax}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// a and b share the first hour and model and fold into one row: 15 for a million input plus 75 for
// a million output. c starts the next hour, and d's unknown model gets its own row at model index
// 1 with cost 0.
TEST(UsageTest, RowsGoByHourAndModelAndPriceEachRequestAtItsDate) {
  TestHome home;
  std::string path = home.write_transcript(
      "p", "s1",
      {line("a/1", usage(1000000, 0, 0, 0), "claude-opus-4-1", "2025-08-24T04:10:00Z"),
       line("b/1", usage(0, 1000000, 0, 0), "claude-opus-4-1", "2025-08-24T04:50:00Z"),
       line("c/1", usage(1000000, 0, 0, 0), "claude-opus-4-1", "2025-08-24T05:00:00Z"),
       line("d/1", usage(1000000, 0, 0, 0), "mystery-model", "2025-08-24T05:10:00Z")});
  UsageTally tally;
  ASSERT_TRUE(parse_session(path, nullptr, &tally));
  SessionUsage u = session_usage(tally, "/work");
  ASSERT_EQ(u.models, (std::vector<std::string>{"claude-opus-4-1", "mystery-model"}));
  int32_t hour = static_cast<int32_t>(utc_seconds("2025-08-24T04:00:00Z") / 3600);
  ASSERT_EQ(u.rows.size(), 3u);
  EXPECT_EQ(u.rows[0].hour, hour);
  EXPECT_DOUBLE_EQ(u.rows[0].cost, 15.0 + 75.0);
  EXPECT_EQ(u.rows[1].hour, hour + 1);
  EXPECT_DOUBLE_EQ(u.rows[1].cost, 15.0);
  EXPECT_EQ(u.rows[2].model, 1u);
  EXPECT_EQ(u.rows[2].cost, 0.0);
  EXPECT_EQ(u.project, "/work");
}

TEST(UsageTest, TheRealTranscriptMatchesItsFinalFigures) {
  UsageTally tally;
  ASSERT_TRUE(parse_session(FIXTURES_DIR "/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl", nullptr, &tally));
  SessionUsage u = session_usage(tally, "");
  TokenCounts t = total(u);
  EXPECT_EQ(t.output, 2759);
  EXPECT_EQ(t.input, 124);
  EXPECT_EQ(t.cache_creation, 19486);
  EXPECT_EQ(t.cache_read, 404173);
  double cost = 0;
  for (const UsageRow& row : u.rows) cost += row.cost;
  // Compared within half a cent, since the cost is a sum of doubles across rows.
  EXPECT_NEAR(cost, 1.18, 0.005);
}

TEST(UsageTest, TimestampsReadAsUtc) {
  // Offsets are applied and fractions of a second dropped, so the Z time with milliseconds and the
  // +02:00 time two hours later give the same second. A date alone, free text or month 13 give
  // kNoTime.
  EXPECT_EQ(utc_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(utc_seconds("2025-08-24T04:16:37.216Z"), 1756008997);
  EXPECT_EQ(utc_seconds("2025-08-24T06:16:37+02:00"), 1756008997);
  EXPECT_EQ(utc_seconds("2025-08-24"), kNoTime);
  EXPECT_EQ(utc_seconds("yesterday at noon!!"), kNoTime);
  EXPECT_EQ(utc_seconds("2025-13-24T04:16:37Z"), kNoTime);
}

// ---- prices -------------------------------------------------------------------

int64_t day_of(const char* date) { return utc_seconds(std::string(date) + "T00:00:00Z"); }

struct PriceCase {
  const char* model;
  TokenCounts tokens;
  const char* date;
  double dollars;
};

class Prices : public ::testing::TestWithParam<PriceCase> {};

TEST_P(Prices, ByModelDateAndTier) {
  const PriceCase& c = GetParam();
  // Every case's name must resolve; request_cost then prices the counts at the given day's rates.
  const ModelPrices* model = find_model_prices(c.model);
  ASSERT_NE(model, nullptr) << c.model;
  EXPECT_NEAR(request_cost(*model, c.tokens, day_of(c.date)), c.dollars, 1e-9) << c.model << " " << c.date;
}

// Rates are per million tokens, so M tokens of one kind cost that kind's rate in dollars.
constexpr int64_t M = 1000000;

// In the two tier cases, 1000 input plus 199000 cache read makes 200,000 prompt tokens and stays
// at base rates. With 1001 input the prompt crosses the bound, and every count, output included,
// moves to the higher rates. The first two cases show that names are matched without regard to
// case.
INSTANTIATE_TEST_SUITE_P(
    Usage, Prices,
    ::testing::Values(
        // input, output, cache write (of which 1 h), cache read
        PriceCase{"claude-opus-4-1-20250805", {M, M, M, 0, M}, "2025-08-24", 15 + 75 + 18.75 + 1.5},
        PriceCase{"Claude-Opus-4-1-20250805", {M, 0, 0, 0, 0}, "2025-08-24", 15},
        // An hour's cache writes cost more than five minutes'.
        PriceCase{"claude-opus-4-5-20251101", {0, 0, M, M / 2, 0}, "2025-12-01", 6.25 / 2 + 10.0 / 2},
        // Past 200,000 tokens of prompt, every token of the request costs more.
        PriceCase{"claude-sonnet-4-5-20250929", {1000, 1000, 0, 0, 199000}, "2025-10-01",
                  (1000 * 3 + 1000 * 15 + 199000 * 0.3) / 1e6},
        PriceCase{"claude-sonnet-4-5-20250929", {1001, 1000, 0, 0, 199000}, "2025-10-01",
                  (1001 * 6 + 1000 * 22.5 + 199000 * 0.6) / 1e6},
        // The tier ended on 2026-03-13.
        PriceCase{"claude-opus-4-6", {300000, 0, 0, 0, 0}, "2026-03-12", 0.3 * 10},
        PriceCase{"claude-opus-4-6", {300000, 0, 0, 0, 0}, "2026-03-13", 0.3 * 5},
        // A model without cache prices counts its cache tokens as input.
        PriceCase{"claude-2.1", {M, 0, M, 0, M}, "2024-01-01", 3 * 8.0},
        // A date in the name written without dashes is tried with them.
        PriceCase{"claude-opus-4-20250514", {M, 0, 0, 0, 0}, "2025-06-01", 15}));

// Unlisted and empty names get no prices; kPriceTableSource names where the table comes from.
TEST(PricesTest, UnknownModelsHaveNoPrice) {
  EXPECT_EQ(find_model_prices("<synthetic>"), nullptr);
  EXPECT_EQ(find_model_prices("gpt-4o"), nullptr);
  EXPECT_EQ(find_model_prices(""), nullptr);
  EXPECT_NE(std::string(kPriceTableSource).find("genai-prices"), std::string::npos);
}

}  // namespace
}  // namespace vellumark
