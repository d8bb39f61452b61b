/*
 * Tests the usage report served by get_usage and the digest pass that keeps usage across runs. The
 * report tests load a fixed history into the shared usage store through exchange_usage, put_usage
 * and keep_usage_of, then read the JSON reply as keyed rows with costs. The time zone is pinned to
 * UTC so that local days, weeks and months fall on known bounds. The pass tests write transcripts,
 * run index_all, and check both the store and the .usage file under CACHE_DIR, including that a
 * file from another price table is emptied.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "api/usage_endpoint.h"
#include "common/checksum.h"
#include "index/digest/pass.h"
#include "index/digest/usage_store.h"
#include "platform/settings.h"
#include "support/scoped_env.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

// Hours since the epoch, the bucket a UsageRow is kept in; 04:00 and 04:59 of the same day give
// the same value.
int32_t hour_of(const char* timestamp) { return static_cast<int32_t>(utc_seconds(timestamp) / 3600); }

UsageRow row(const char* timestamp, uint32_t model, int64_t input, int64_t output, double cost) {
  // Only input and output are set and the cache counts are zero; the row carries the cost given
  // here as it is.
  return UsageRow{hour_of(timestamp), model, TokenCounts{input, output, 0, 0, 0}, cost};
}

// Days, weeks and months are local ones; these tests fix the zone.
class UsageReportTest : public ::testing::Test {
 protected:
  TestHome home;
  WorldGuard world{home};
  // Built in place so TZ is UTC from the moment the fixture is constructed. It is optional so
  // TearDown can restore the old value before calling tzset again.
  std::optional<ScopedEnv> zone{std::in_place, "TZ", "UTC"};

  void SetUp() override {
    ::tzset();
    std::unordered_map<std::string, Usage> usage;
    // Rows index into the session's model list. s1's third row uses index 1, the second name, with
    // cost 0, which the reports show as unpriced.
    usage["s1"] = std::make_shared<SessionUsage>(SessionUsage{
        "/a",
        {"claude-opus-4-1", "mystery"},
        {row("2025-08-24T04:00:00Z", 0, 10, 20, 1.0), row("2025-08-25T23:00:00Z", 0, 1, 2, 0.5),
         row("2025-08-25T23:00:00Z", 1, 100, 0, 0)}});
    usage["s2"] = std::make_shared<SessionUsage>(
        SessionUsage{"/b", {"claude-sonnet-4-5"}, {row("2025-09-02T10:00:00Z", 0, 5, 5, 2.0)}});
    // exchange_usage swaps the whole store, so each test starts from exactly these two sessions.
    exchange_usage(std::move(usage));
  }
  void TearDown() override {
    zone.reset();
    ::tzset();
  }

  // The reply body may be followed by shared pieces. They are appended in order before parsing,
  // and a failed parse gives an empty Json.
  static Json report(std::string_view query) {
    Reply reply = get_usage(query);
    EXPECT_EQ(reply.code, 200) << reply.body;
    std::string text = reply.body;
    for (const auto& shared : reply.shared) text += *shared;
    std::optional<Json> json = parse_json(text);
    return json ? *json : Json();
  }

  // "key:cost" of each row, in order.
  static std::string keys_and_costs(const Json& report) {
    std::string out;
    for (const Json& r : *report.get("rows")->array()) {
      if (!out.empty()) out += " ";
      out += std::string(text_of(r.get("key"))) + ":" + to_json_text(*r.get("cost"));
    }
    return out;
  }
};

// Day, week and month keys are the starts of local periods. Week keys name Mondays, so the Sunday
// row falls in the week keyed six days earlier. Project, model and session rows come by cost,
// highest first: s1 is 1.0 + 0.5 + 0 = 1.5, below s2's 2.0, and the unpriced model comes last at
// 0.0.
TEST_F(UsageReportTest, Groupings) {
  struct Case {
    const char* query;
    const char* rows;
  } cases[] = {
      {"", "2025-08-24:1.0 2025-08-25:0.5 2025-09-02:2.0"},
      {"group=day&from=2025-08-25&to=2025-08-31", "2025-08-25:0.5"},
      {"group=week", "2025-08-18:1.0 2025-08-25:0.5 2025-09-01:2.0"},
      {"group=month", "2025-08:1.5 2025-09:2.0"},
      {"group=project", "/b:2.0 /a:1.5"},
      {"group=model", "claude-sonnet-4-5:2.0 claude-opus-4-1:1.5 mystery:0.0"},
      {"group=session", "s2:2.0 s1:1.5"},
      {"group=session&project=/a", "s1:1.5"},
      {"group=model&session=s2", "claude-sonnet-4-5:2.0"},
      {"group=month&from=2025-09-01", "2025-09:2.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_and_costs(report(c.query)), c.rows) << c.query;
}

TEST_F(UsageReportTest, AModelWithoutAPriceIsShownAsSuch) {
  // That day holds s1's priced 0.5 row and the unpriced model's 100 input tokens. So input is 1 +
  // 100 = 101, the day is flagged unpriced, and its cost counts only the priced part.
  Json r = report("group=day&from=2025-08-25&to=2025-08-25");
  const Json& day = r.get("rows")->array()->front();
  EXPECT_EQ(to_json_text(*day.get("unpriced")), "true");
  EXPECT_EQ(to_json_text(*day.get("inputTokens")), "101");
  std::string parts = to_json_text(*day.get("by"));
  EXPECT_NE(parts.find(R"({"key": "mystery", "inputTokens": 100, "outputTokens": 0, )"
                       R"("cacheCreationTokens": 0, "cacheReadTokens": 0, "totalTokens": 100, "cost": null})"),
            std::string::npos)
      << parts;
  Json totals = *r.get("totals");
  EXPECT_EQ(to_json_text(*totals.get("cost")), "0.5");
  EXPECT_EQ(totals.get("key"), nullptr);
}

TEST_F(UsageReportTest, RowsSplitByProjectOnAsk) {
  Json r = report("group=month&by=project");
  // The first month's row has parts from s1 alone, project /a, while the totals split across both
  // projects.
  EXPECT_EQ(to_json_text(*r.get("rows")->array()->at(0).get("by")->array()->at(0).get("key")), "\"/a\"");
  EXPECT_EQ(r.get("totals")->get("by")->array()->size(), 2u);
}

TEST_F(UsageReportTest, PartsAreByCostWhateverTheirOrderInTheHistory) {
  std::unordered_map<std::string, Usage> usage;
  // The history lists the models cheapest first, yet both groupings order the parts by cost: 3.0,
  // then 0.25, then the unpriced 0.
  usage["s"] = std::make_shared<SessionUsage>(SessionUsage{
      "/a",
      {"mystery", "claude-haiku-4-5", "claude-opus-4-1"},
      {row("2025-08-24T04:00:00Z", 0, 900, 0, 0), row("2025-08-24T05:00:00Z", 1, 1, 1, 0.25),
       row("2025-08-24T06:00:00Z", 2, 1, 1, 3.0)}});
  exchange_usage(std::move(usage));
  for (const char* query : {"group=day&by=model", "group=session&by=model"}) {
    Json r = report(query);
    std::string keys;
    for (const Json& part : *r.get("rows")->array()->at(0).get("by")->array()) keys += std::string(text_of(part.get("key"))) + " ";
    EXPECT_EQ(keys, "claude-opus-4-1 claude-haiku-4-5 mystery ") << query;
  }
}

TEST_F(UsageReportTest, AskedAgainTheReplyFollowsTheHistory) {
  EXPECT_EQ(keys_and_costs(report("group=session")), "s2:2.0 s1:1.5");
  put_usage("s3", std::make_shared<SessionUsage>(
                      SessionUsage{"/c", {"claude-opus-4-1"}, {row("2025-09-03T10:00:00Z", 0, 1, 1, 4.0)}}));
  EXPECT_EQ(keys_and_costs(report("group=session")), "s3:4.0 s2:2.0 s1:1.5");
  // keep_usage_of drops every session it is not given, leaving s1 alone.
  keep_usage_of({"s1"});
  EXPECT_EQ(keys_and_costs(report("group=session")), "s1:1.5");
  // Another question in between leaves the first one's answer current.
  EXPECT_EQ(keys_and_costs(report("group=month")), "2025-08:1.5");
  EXPECT_EQ(keys_and_costs(report("group=session")), "s1:1.5");
}

TEST_F(UsageReportTest, RowsNotSplitOnAsk) {
  // by=none leaves rows and totals without parts. The totals cost is s1's 1.5 plus s2's 2.0.
  Json r = report("group=session&by=none");
  EXPECT_EQ(keys_and_costs(r), "s2:2.0 s1:1.5");
  EXPECT_EQ(r.get("rows")->array()->at(0).get("by"), nullptr);
  EXPECT_EQ(r.get("totals")->get("by"), nullptr);
  EXPECT_EQ(to_json_text(*r.get("totals")->get("cost")), "3.5");
}

TEST_F(UsageReportTest, BadQueriesAreRefused) {
  // Refused in turn: an unknown grouping, a by value that is not a split, a word for a date, a
  // month without its leading zero, and a date with a time.
  for (const char* query : {"group=year", "by=day", "from=yesterday", "to=2025-8-1", "from=2025-08-01T00:00"}) {
    Reply reply = get_usage(query);
    EXPECT_EQ(reply.code, 400) << query;
    EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << query;
  }
}

TEST_F(UsageReportTest, NoSessionsGiveEmptyRowsAndZeroTotals) {
  exchange_usage({});
  Json r = report("group=session");
  EXPECT_EQ(to_json_text(*r.get("rows")), "[]");
  EXPECT_EQ(to_json_text(*r.get("totals")->get("totalTokens")), "0");
}

// ---- the pass and the usage file ------------------------------------------------

std::string assistant(const char* id, int64_t output) {
  // The request id is the message id prefixed with r-, so lines built with the same id count as
  // one request. Input is always 1.
  return R"({"type":"assistant","timestamp":"2025-08-24T04:16:37Z","requestId":"r-)" + std::string(id) +
         R"(","message":{"id":")" + id + R"(","model":"claude-opus-4-1","usage":{"input_tokens":1,"output_tokens":)" +
         std::to_string(output) + R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})";
}

// Sums output over the session's rows; -1 means the session is absent from the store.
int64_t output_of(const std::string& id) {
  for (const auto& [session, usage] : copy_usage()) {
    if (session != id) continue;
    int64_t sum = 0;
    for (const UsageRow& r : usage->rows) sum += r.tokens.output;
    return sum;
  }
  return -1;
}

class UsagePassTest : public ::testing::Test {
 protected:
  TestHome home;
  WorldGuard world{home};
};

TEST_F(UsagePassTest, APassKeepsUsageByTheDigestsStamps) {
  // Message m1 appears twice and only its last usage, 98, counts. The subagent's m2 adds 7, giving
  // 105, and the user line's cwd becomes the project.
  std::string path = home.write_transcript("p", "s1", {R"({"type":"user","cwd":"/w","message":{"content":"hi"}})",
                                                       assistant("m1", 4), assistant("m1", 98)});
  write_file(home.projects() + "/p/s1/subagents/agent-1.jsonl", assistant("m2", 7) + "\n");
  index_all();
  EXPECT_EQ(output_of("s1"), 105);
  ASSERT_EQ(copy_usage().front().second->project, "/w");
  std::string file = read_file(CACHE_DIR + "/.usage");
  EXPECT_NE(file.find("\"s1\""), std::string::npos);

  // Unchanged: taken from the file, which is left as it was.
  exchange_usage({});
  // With memory emptied, the figure can only come from the .usage file, whose kept stamp still
  // matches.
  index_all();
  EXPECT_EQ(output_of("s1"), 105);
  EXPECT_EQ(read_file(CACHE_DIR + "/.usage"), file);

  // Grown: tallied again.
  write_file(path, read_file(path) + assistant("m3", 1000) + "\n");
  // m3 adds 1000 output tokens to the 105.
  index_all();
  EXPECT_EQ(output_of("s1"), 1105);

  // Lost: tallied again from the transcript, its digest still current.
  ::unlink((CACHE_DIR + "/.usage").c_str());
  exchange_usage({});
  // Neither the file nor memory holds s1, so the pass reads the transcript again and writes the
  // file anew.
  index_all();
  EXPECT_EQ(output_of("s1"), 1105);
  EXPECT_NE(read_file(CACHE_DIR + "/.usage").find("\"s1\""), std::string::npos);

  // Gone: dropped.
  ::unlink(path.c_str());
  index_all();
  EXPECT_EQ(output_of("s1"), -1);
}

TEST_F(UsagePassTest, LinesRoundTripAndAnotherPriceTableEmptiesTheFile) {
  // The project holds a tab, quotes and a non-ASCII letter, and the model list ends in an empty
  // name. The cost 0.1 + 0.2 is not exactly 0.3, so the equality checked after the round trip
  // needs the escapes and the double's full value kept.
  KeptUsage kept{"1:2:0:0", std::make_shared<SessionUsage>(SessionUsage{
                                "/w\t\"é\"", {"claude-opus-4-1", ""}, {row("2025-08-24T04:00:00Z", 1, 3, 4, 0.1 + 0.2)}})};
  // Names with and without escapes, which are read by different ways.
  struct Case {
    std::string id;
    SessionUsage usage;
  } cases[] = {
      {"a\tb", *kept.usage},
      {"s1", {"/w", {"m"}, {row("2025-08-24T04:00:00Z", 0, 3, 4, 2.5), row("2025-08-24T05:00:00Z", 0, 1, 1, 0)}}},
      {"s2", {"", {"a \"b\"", "c", ""}, {}}},
      {"s3", {"/w", {}, {}}},
  };
  for (const Case& c : cases) {
    std::string line = usage_line(c.id, {"1:2:0:0", std::make_shared<SessionUsage>(c.usage)});
    std::string id;
    KeptUsage back;
    ASSERT_TRUE(read_usage_line(line, id, back)) << line;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(back.stamp, "1:2:0:0");
    EXPECT_EQ(*back.usage, c.usage) << line;
  }
  std::string line = usage_line("a\tb", kept), id;
  KeptUsage back;
  // A changed tail, a list left open and a list with a trailing comma are each refused.
  EXPECT_FALSE(read_usage_line(line.substr(0, line.size() - 3) + "x,y", id, back));
  EXPECT_FALSE(read_usage_line("\"s\"\t1:2:0:0\t\"/w\"\t[\"m\"\t", id, back));
  EXPECT_FALSE(read_usage_line("\"s\"\t1:2:0:0\t\"/w\"\t[\"m\", ]\t", id, back));

  save_usage({{"a\tb", kept}});
  EXPECT_EQ(load_usage().size(), 1u);
  std::string lines = usage_line("a\tb", kept);
  // The header's checksum matches the lines, so only its different prices value explains why
  // load_usage returns nothing.
  write_file(CACHE_DIR + "/.usage", R"({"format": "vellumark usage", "version": 1, "prices": "other 1.0", "checksum": ")" +
                                        checksum_text(lines) + "\"}\n" + lines);
  EXPECT_TRUE(load_usage().empty());
}

}  // namespace
}  // namespace vellumark
