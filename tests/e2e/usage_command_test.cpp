// `vellumark usage` run as the real executable on the real sample
// transcript: its figures as JSON, its table, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "support/command_run.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

// The sample's file name without its extension; it is also the session key the reports are
// expected to show.
constexpr const char* kSample = "3a7770b4-aba3-46dd-b677-8fc2d71d4e06";

// Each test builds its own home, so no test sees another's transcripts.
struct SampleHistory {
  TestHome home;
  SampleHistory() {
    // Copies the fixture into a project folder of the fresh home, where the usage command finds
    // it.
    write_file(home.projects() + "/-work-sample/" + kSample + ".jsonl",
               read_file(std::string(FIXTURES_DIR) + "/" + kSample + ".jsonl"));
  }
  // TZ=UTC fixes the time zone, so the day each message falls on, and with it the daily row's
  // date, is the same on every machine.
  CommandRun run(const std::vector<std::string>& args) const { return run_vellumark(home.path, args, {"TZ=UTC"}); }
};

TEST(UsageCommandTest, SessionFiguresAsJsonMatchTheMessagesFinalUsage) {
  SampleHistory history;
  CommandRun run = history.run({"usage", "session", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::optional<Json> report = parse_json(run.out);
  ASSERT_TRUE(report) << run.out;
  const Json* rows = report->get("rows");
  // The sample holds one session, so the session report has exactly one row.
  ASSERT_TRUE(rows && rows->array() && rows->array()->size() == 1u) << run.out;
  EXPECT_EQ(text_of(rows->array()->front().get("key")), kSample);
  const Json& totals = *report->get("totals");
  EXPECT_EQ(integer_of(totals.get("inputTokens"), -1), 124);
  EXPECT_EQ(integer_of(totals.get("outputTokens"), -1), 2759);
  EXPECT_EQ(integer_of(totals.get("cacheCreationTokens"), -1), 19486);
  EXPECT_EQ(integer_of(totals.get("cacheReadTokens"), -1), 404173);
  // The cost has to arrive as a JSON floating-point number; any other kind fails the get_if and so
  // the ASSERT.
  const double* cost = std::get_if<double>(&totals.get("cost")->value);
  ASSERT_TRUE(cost);
  EXPECT_NEAR(*cost, 1.18, 0.005);
}

TEST(UsageCommandTest, DailyTableHasAlignedColumnsAndATotalsRow) {
  SampleHistory history;
  CommandRun run = history.run({"usage"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Output goes to a pipe here, not a terminal, so it should hold no escape sequences.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "colour only on a terminal";
  std::vector<std::string> lines;
  // Splits the output into lines without their newlines; four newline-ended lines give four
  // entries.
  for (size_t at = 0; at < run.out.size();) {
    size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end + 1;
  }
  // A header, the single day, the totals row and a closing note.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].substr(0, 4), "Date");
  EXPECT_EQ(lines[1].substr(0, 10), "2025-08-24");
  EXPECT_EQ(lines[2].substr(0, 5), "Total");
  // Equal widths show that the columns are padded to line up.
  EXPECT_EQ(lines[0].size(), lines[1].size());
  EXPECT_EQ(lines[1].size(), lines[2].size());
  EXPECT_NE(lines[2].find("2,759"), std::string::npos);
  EXPECT_NE(lines[2].find("$1.18"), std::string::npos);
  EXPECT_NE(lines[3].find("estimates at list prices"), std::string::npos);
}

TEST(UsageCommandTest, RangesAndRefusals) {
  SampleHistory history;
  // Nothing in the sample falls in or after September 2025, so the command succeeds with an empty
  // rows array.
  CommandRun later = history.run({"usage", "monthly", "--since", "2025-09", "--json"});
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_NE(later.out.find("\"rows\": []"), std::string::npos) << later.out;
  CommandRun month = history.run({"usage", "monthly", "--until", "2025-08", "--json"});
  EXPECT_NE(month.out.find("\"key\": \"2025-08\""), std::string::npos) << month.out;
  // An unknown report kind and an unreadable date are both refused with exit status 2.
  CommandRun bad = history.run({"usage", "yearly"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("daily, monthly or session"), std::string::npos) << bad.err;
  EXPECT_EQ(history.run({"usage", "--since", "August"}).status, 2);
}

}  // namespace
}  // namespace vellumark::testing
