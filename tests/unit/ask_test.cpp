/*
 * Tests the ask feature against a fake `claude`: how each session summary becomes a catalog line,
 * how the catalog is ordered, the exact prompt and arguments the tool receives, and how each way a
 * run can end becomes a JSON reply. Each AskTest gets its own HOME with the fake installed, and a
 * WorldGuard puts the settings and session map back afterwards. set_index swaps in a session map
 * and run_ask drives the whole path through the fake. ask_reply_of is fed hand-made
 * ProcessResults, so outcomes the fake cannot produce are covered too.
 */
#include "ask/ask.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "ask/catalog.h"
#include "index/digest/session_map.h"
#include "platform/claude_tool.h"
#include "platform/settings.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

// What a missing tool answers, with the places of the HOME of the moment.
std::string not_found_reply() {
  // Computed on each call rather than once, since every test has its own HOME.
  return R"({"error": "claude CLI not found: )" + claude_not_found_detail() + "\"}";
}

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestHome;
using testing::WorldGuard;
using Outcome = ProcessResult::Outcome;

Json object(JsonObject members) { return Json(std::move(members)); }

// Each summary is keyed by its "id" through make_summary, and a repeated id keeps the later
// summary. The whole map then replaces the current one at once.
void set_index(const std::vector<Json>& summaries) {
  SessionMap index;
  for (const Json& summary : summaries) {
    std::string id(text_of(summary.get("id")));
    index[id] = make_summary(summary);
  }
  exchange_session_map(std::move(index));
}

std::string repeat(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The retrieval prompt, written out here on its own so that a slip in the
// program's copy shows.
std::string expected_prompt(const std::string& question, const std::string& catalog,
                            const std::string& cache_dir, const std::string& projects_dir) {
  // One definition of this multi-byte dash, spliced into each place the prompt uses it.
  const std::string dash = "\xE2\x80\x94";
  // The question and catalog go in verbatim; braces in them are not placeholders, which
  // SendsTheWholePromptAsOneArgument checks.
  return "You are a session-retrieval engine inside a Claude Code session browser.\n"
         "The user is trying to find past Claude Code sessions but can't recall the details.\n"
         "\n"
         "USER'S QUESTION:\n" +
         question +
         "\n"
         "\n"
         "CATALOG (one line per session " +
         dash +
         " id, last-active date, project dir, title, first/last prompt, deliverables):\n" +
         catalog +
         "\n"
         "\n"
         "If the catalog alone is inconclusive, dig deeper before answering:\n"
         "- Per-session digests: " +
         cache_dir + "/<id>.json " + dash +
         " field \"prompts\" holds every user\n"
         "  prompt of that session (read these to verify a candidate).\n"
         "- Full transcripts: " +
         projects_dir + "/*/<id>.jsonl (grep for distinctive keywords " + dash +
         "\n"
         "  they are large, prefer Grep with a narrow pattern over reading whole files).\n"
         "\n"
         "Think about what the user is really describing (topic, artifact, timeframe, project).\n"
         "Select up to 8 sessions, best match first. Verify non-obvious picks via the digests.\n"
         "\n"
         "Reply with ONLY a JSON array, no prose, no code fences:\n"
         "[{\"id\": \"<session-uuid>\", \"reason\": \"<one short sentence why this matches>\", "
         "\"confidence\": <0.0-1.0>}]\n"
         "Return [] if nothing plausibly matches.";
}

// Members are built in order: the HOME exists before the guard points the settings at it, and the
// guard restores them before the HOME is deleted.
class AskTest : public ::testing::Test {
 protected:
  TestHome home;
  WorldGuard world{home};

  // Installed for each test, so CLAUDE_BIN names a real file; a test that wants the tool missing
  // repoints CLAUDE_BIN.
  void SetUp() override { home.install_fake_claude(); }

  // What the fake was given in its first run: "args" (NUL after each), "cwd",
  // "stdin".
  std::string first_call(const char* what) const {
    // A file the fake did not record reads as an empty string.
    return read_file(home.path + "/.fake-claude/calls/1/" + what);
  }
  bool tool_ran() const { return fs::exists(home.path + "/.fake-claude/calls/1"); }
};

// Matches the args record: {"-p", "x"} gives -p NUL x NUL, so an empty argument still shows as a
// lone NUL.
std::string nul_joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) joined += arg + '\0';
  return joined;
}

TEST(CatalogLine, Pieces) {
  // Each case pairs a summary with its exact line. The cases check that "ended" is cut to its
  // date, reports appear by file name, and five reports name only four. Prompts of 160 and 110
  // characters, each two or three bytes long, are cut to 150 and 100 characters.
  struct Case {
    Json summary;
    std::string line;
  } cases[] = {
      {object({{"id", "3c9e2a7d-18b4-4f0e-a6d2-5b7c90e1f4a8"},
               {"cwd", "/Users/me/code/shop"},
               {"ended", "2025-06-02T09:15:00.000Z"},
               {"title", "Fix checkout rounding"},
               {"firstPrompt", "The totals on the checkout page are off by a cent"},
               {"lastPrompt", "commit this"},
               {"nWritten", 3},
               {"htmlReports", JsonArray{"/Users/me/code/shop/out/coverage.html"}},
               {"sidechain", false}}),
       "id:3c9e2a7d-18b4-4f0e-a6d2-5b7c90e1f4a8 | 2025-06-02 | /Users/me/code/shop | title: Fix "
       "checkout rounding | first: The totals on the checkout page are off by a cent | last: commit "
       "this | reports: coverage.html | 3 files written"},
      // Every optional piece missing.
      {object({{"id", "bare"}}), "id:bare |  | ? | title:  | first:  | last:  | 0 files written"},
      // Null and empty count as missing; one file is still "files".
      {object({{"id", "empty"},
               {"cwd", ""},
               {"ended", nullptr},
               {"title", ""},
               {"firstPrompt", nullptr},
               {"lastPrompt", ""},
               {"htmlReports", JsonArray{}},
               {"nWritten", 1}}),
       "id:empty |  | ? | title:  | first:  | last:  | 1 files written"},
      {object({{"id", "five"},
               {"cwd", "/w"},
               {"htmlReports", JsonArray{"/a/one.html", "/b/two.html", "three.html",
                                         "/c/d/four.html", "/e/five.html"}},
               {"nWritten", 5}}),
       "id:five |  | /w | title:  | first:  | last:  | reports: one.html, two.html, three.html, "
       "four.html | 5 files written"},
      // Cuts count characters, not bytes.
      {object({{"id", "long"},
               {"ended", "2025-06-02"},
               {"firstPrompt", repeat("\xC3\xA9", 160)},
               {"lastPrompt", repeat("\xE6\x97\xA5", 110)}}),
       "id:long | 2025-06-02 | ? | title:  | first: " + repeat("\xC3\xA9", 150) +
           " | last: " + repeat("\xE6\x97\xA5", 100) + " | 0 files written"},
      // Line feeds stay: the line runs over several lines of text.
      {object({{"id", "lf"}, {"title", "two\nlines"}, {"firstPrompt", "first\nsecond"}}),
       "id:lf |  | ? | title: two\nlines | first: first\nsecond | last:  | 0 files written"},
  };
  for (const Case& c : cases) {
    // The summary's JSON is printed with a failure to show which case broke.
    EXPECT_EQ(catalog_line(c.summary), c.line) << to_json_text(c.summary);
  }
}

TEST(CatalogLine, FromAnIndexedDigest) {
  Json digest = object({{"id", "d1"},
                        {"cwd", "/w/site"},
                        {"ended", "2025-02-03T04:05:06Z"},
                        {"firstPrompt", "build the landing page\nwith a hero"},
                        {"lastPrompt", "ship it"},
                        {"written", object({{"/w/site/index.html", 2}, {"/w/site/app.js", 1}})},
                        {"edited", object({{"/w/site/old.html", 1}})},
                        {"sidechain", false}});
  // With no title, the first line of the first prompt is used instead. The count is of files
  // written, two here, not their 2+1 writes, and old.html, only edited, is not among the reports.
  EXPECT_EQ(catalog_line(summary_of(digest)),
            "id:d1 | 2025-02-03 | /w/site | title: build the landing page | first: build the "
            "landing page\nwith a hero | last: ship it | reports: index.html | 2 files written");
}

TEST_F(AskTest, CatalogIsNewestFirstWithoutSidechains) {
  // sidechain defaults to false, so only "side" is marked.
  auto session = [](const char* id, Json ended, bool sidechain = false) {
    return object({{"id", id}, {"ended", std::move(ended)}, {"sidechain", sidechain}});
  };
  std::vector<Json> summaries = {
      session("jan", "2025-01-01T00:00:00Z"),
      session("none", nullptr),
      session("mar-a", "2025-03-01T00:00:00Z"),
      session("side", "2025-12-01T00:00:00Z", true),
      session("mar-b", "2025-03-01T00:00:00Z"),
      session("blank", ""),
      object({{"id", "absent"}}),
      session("mar-c", "2025-03-01T10:00:00Z"),
  };
  set_index(summaries);
  std::string expected;
  // mar-c, later on the same day, comes first. mar-a and mar-b tie and keep index order, then jan,
  // then the three without a date (none, blank, absent) in index order. side is left out, although
  // it is the newest, because it is a sidechain.
  for (int i : {7, 2, 4, 0, 1, 5, 6}) {
    if (!expected.empty()) expected += '\n';
    expected += catalog_line(summaries[i]);
  }
  EXPECT_EQ(build_catalog(), expected);

  // A map holding only sidechains gives an empty catalog, not a blank line.
  set_index({session("side", "2025-12-01T00:00:00Z", true)});
  EXPECT_EQ(build_catalog(), "");
}

// Enough ties that a sort which does not keep the order of equal keys shows.
TEST_F(AskTest, CatalogKeepsIndexOrderAmongEqualDates) {
  const char* dates[] = {"2025-01-01", "2025-03-01", ""};
  std::vector<Json> summaries;
  for (int i = 0; i < 60; ++i) {
    // i % 3 picks the date: t0, t3, ... get January, t1, t4, ... get March, and t2, t5, ... get
    // none, twenty sessions each.
    summaries.push_back(object({{"id", "t" + std::to_string(i)}, {"ended", dates[i % 3]}}));
  }
  set_index(summaries);
  std::string expected;
  // March's group comes first (t1, t4 ... t58), then January's, then the undated ones, each in
  // index order.
  for (int date : {1, 0, 2}) {
    for (int i = date; i < 60; i += 3) {
      if (!expected.empty()) expected += '\n';
      expected += catalog_line(summaries[i]);
    }
  }
  EXPECT_EQ(build_catalog(), expected);
}

TEST_F(AskTest, SendsTheWholePromptAsOneArgument) {
  // c3 is a sidechain and drops out. a1 has a date and so comes before b2, whose cwd shows as ?.
  set_index({
      object({{"id", "b2"}, {"cwd", nullptr}, {"ended", nullptr}, {"title", "{question} braces"},
              {"htmlReports", JsonArray{}}, {"nWritten", 0}, {"sidechain", false}}),
      object({{"id", "c3"}, {"ended", "2025-09-09"}, {"sidechain", true}}),
      object({{"id", "a1"},
              {"cwd", "/w/shop"},
              {"ended", "2025-06-02T10:00:00Z"},
              {"title", "Fix checkout rounding"},
              {"firstPrompt", "The totals are off\nby a cent"},
              {"lastPrompt", "commit this"},
              {"htmlReports", JsonArray{"/w/shop/coverage.html"}},
              {"nWritten", 3},
              {"sidechain", false}}),
  });
  // Braces that look like placeholders in the question must reach the tool untouched.
  std::string question = "Which one had {catalog} and {cache_dir} in it?";
  std::string catalog =
      "id:a1 | 2025-06-02 | /w/shop | title: Fix checkout rounding | first: The totals are off\n"
      "by a cent | last: commit this | reports: coverage.html | 3 files written\n"
      "id:b2 |  | ? | title: {question} braces | first:  | last:  | 0 files written";

  // No ask.stdout is set, and the reply has no matches; what matters here is what the tool
  // received.
  EXPECT_EQ(to_json_text(run_ask(question)), R"({"matches": []})");

  std::string prompt = expected_prompt(question, catalog, home.path + "/.cache/vellumark",
                                       home.path + "/.claude/projects");
  // The whole prompt is the single argument after -p, followed by the fixed flags.
  EXPECT_EQ(first_call("args"),
            nul_joined({"-p", prompt, "--output-format", "json", "--no-session-persistence",
                        "--allowedTools", "Read,Grep,Glob"}));
  // The tool runs in the cache folder. Its recorded folder is compared with the canonical path,
  // links resolved, plus the line feed the record ends with.
  EXPECT_EQ(first_call("cwd"), fs::canonical(home.cache()).string() + "\n");
  // A prompt this small goes only as an argument, so the fake records no standard input.
  EXPECT_FALSE(fs::exists(home.path + "/.fake-claude/calls/1/stdin"));
}

TEST_F(AskTest, ALargeHistoryReachesTheToolOnStandardInput) {
  std::vector<Json> summaries;
  for (int i = 0; i < 1200; ++i) {  // a catalog within its budget
    summaries.push_back(object({{"id", "session-" + std::to_string(i)},
                                {"cwd", "/home/me/code/project-" + std::to_string(i % 40)},
                                {"ended", "2025-05-05T12:00:00Z"},
                                {"title", "Session number " + std::to_string(i)},
                                {"firstPrompt", repeat("please look into the failing build ", 5)},
                                {"lastPrompt", "thanks, commit it"},
                                {"nWritten", i % 7},
                                {"sidechain", false}}));
  }
  set_index(summaries);
  std::string catalog;
  for (const Json& summary : summaries) {
    if (!catalog.empty()) catalog += '\n';
    catalog += catalog_line(summary);
  }
  // CACHE_DIR and PROJECTS_DIR are the settings the guard derived from this HOME.
  std::string prompt = expected_prompt("the build one", catalog, CACHE_DIR, PROJECTS_DIR);
  ASSERT_GT(prompt.size(), 128u * 1024);  // more than one argument may hold
  // The answer names session-1021, one of the indexed ids, so it passes the id check.
  home.set_fake("ask.stdout", R"({"result": "[{\"id\": \"session-1021\"}]"})");

  EXPECT_EQ(to_json_text(run_ask("the build one")), R"({"matches": [{"id": "session-1021"}]})");
  // Here -p carries no prompt, and the prompt is absent from the arguments altogether.
  EXPECT_EQ(first_call("args"), nul_joined({"-p", "--output-format", "json",
                                            "--no-session-persistence", "--allowedTools",
                                            "Read,Grep,Glob"}));
  // EXPECT_TRUE keeps a failure from printing two prompts over 128 KiB.
  EXPECT_TRUE(first_call("stdin") == prompt) << "the prompt on standard input differs";
}

// An ordinary exit with a status and both outputs, for feeding ask_reply_of without running a
// tool.
ProcessResult finished(int status, std::string out, std::string err = "") {
  ProcessResult run;
  run.outcome = Outcome::exited;
  run.exit_status = status;
  run.out = std::move(out);
  run.err = std::move(err);
  return run;
}

// A run that produced no output; start_error carries the errno, such as ENOENT or EACCES below.
ProcessResult not_run(Outcome outcome, int start_error = 0) {
  ProcessResult run;
  run.outcome = outcome;
  run.start_error = start_error;
  return run;
}

// The answer text `result` in the JSON object that the tool prints.
std::string printed(std::string_view result) {
  // The result is escaped with write_json_string, so quotes and line feeds in it stay valid JSON.
  std::string out = R"({"type": "result", "is_error": false, "result": )";
  write_json_string(out, result);
  return out + "}";
}

TEST_F(AskTest, RepliesForEachWayARunEnds) {
  std::vector<Json> known;
  // s1 to s12 form the index, so every id in twelve_known is known.
  for (int i = 1; i <= 12; ++i) known.push_back(object({{"id", "s" + std::to_string(i)}}));
  set_index(known);
  std::string twelve_known = "[";
  std::string twelve_replied = R"({"matches": [)";
  for (int i = 1; i <= 12; ++i) {
    std::string entry = R"({"id": "s)" + std::to_string(i) + R"(", "reason": "r", "confidence": 0.5})";
    twelve_known += (i > 1 ? ", " : "") + entry;
    twelve_replied += (i > 1 ? ", " : "") + entry;
  }
  twelve_known += "]";
  twelve_replied += "]}";
  // 500 two-byte characters, more than the 400 the raw text is cut to.
  std::string long_prose = repeat("\xC3\xA9", 500);

  struct Case {
    const char* name;
    ProcessResult run;
    std::string reply;
  } cases[] = {
      {"time-out", not_run(Outcome::timed_out), R"j({"error": "search timed out (240s)"})j"},
      {"time-out with output", [] {
         // The outcome is changed after finished() so that captured output sits beside a timeout.
         ProcessResult run = finished(1, "partial", "partial");
         run.outcome = Outcome::timed_out;
         return run;
       }(), R"j({"error": "search timed out (240s)"})j"},
      {"not found", not_run(Outcome::not_found, ENOENT), not_found_reply()},
      {"cancelled", not_run(Outcome::cancelled), R"({"error": "search cancelled"})"},
      {"not startable", not_run(Outcome::failed_to_start, EACCES),
       R"({"error": "claude CLI could not be started: Permission denied"})"},
      {"failed, standard error", finished(1, "ignored", "  boom\n"), R"({"error": "boom"})"},
      {"failed, standard error only a line feed", finished(1, "a message", "\n"), R"({"error": ""})"},
      {"failed, standard output", finished(2, "\tout of credit \r\n"), R"({"error": "out of credit"})"},
      {"failed silently", finished(1, ""), R"({"error": "claude failed"})"},
      {"killed by a signal", finished(137, ""), R"({"error": "claude failed"})"},
      {"failed at length", finished(1, "", repeat("e", 500)),
       R"({"error": ")" + repeat("e", 400) + "\"}"},
      {"empty array", finished(0, printed("[]")), R"({"matches": []})"},
      {"array in prose", finished(0, printed("Found it:\n[{\"id\": \"s1\", \"reason\": \"fits\", "
                                             "\"confidence\": 0.9, \"extra\": [1]}]\nHope that helps.")),
       R"({"matches": [{"id": "s1", "reason": "fits", "confidence": 0.9, "extra": [1]}]})"},
      {"array in a code fence", finished(0, printed("```json\n[\n  {\"id\": \"s2\"}\n]\n```")),
       R"({"matches": [{"id": "s2"}]})"},
      {"a bracket before the array", finished(0, printed("See [1]: [{\"id\": \"s1\"}]")),
       R"({"matches": [], "raw": "See [1]: [{\"id\": \"s1\"}]"})"},
      {"a bracket after the array", finished(0, printed("[{\"id\": \"s1\"}] (ids in [])")),
       R"j({"matches": [], "raw": "[{\"id\": \"s1\"}] (ids in [])"})j"},
      {"closing bracket first", finished(0, printed("] no [ luck")),
       R"({"matches": [], "raw": "] no [ luck"})"},
      {"no array, long", finished(0, printed(long_prose)),
       R"({"matches": [], "raw": ")" + repeat("\\u00e9", 400) + "\"}"},
      {"plain text output", finished(0, "Sure:\r\n[{\"id\": \"s3\"}]\r\n"),
       R"({"matches": [{"id": "s3"}]})"},
      {"plain text without array", finished(0, "  no idea\r\n"),
       R"({"matches": [], "raw": "  no idea\n"})"},
      {"no result member", finished(0, R"({"type": "result"})"), R"({"matches": [], "raw": ""})"},
      {"unknown, odd and repeated elements",
       finished(0, printed(R"([{"id": "nope"}, 7, "s1", {"reason": "no id"}, {"id": 5},
                              {"id": "s4", "reason": "a"}, null, [{"id": "s1"}], {"id": "s4"}])")),
       R"({"matches": [{"id": "s4", "reason": "a"}, {"id": "s4"}]})"},
      {"twelve known", finished(0, printed(twelve_known)), twelve_replied},
      // Shapes the tool is not meant to print.
      {"result null", finished(0, R"({"result": null})"),
       R"({"error": "claude answered without a text result"})"},
      {"result not text", finished(0, R"({"result": [{"id": "s1"}]})"),
       R"({"error": "claude answered without a text result"})"},
      {"output a bare array", finished(0, R"([{"id": "s5"}])"), R"({"matches": [{"id": "s5"}]})"},
      {"output a bare text", finished(0, R"("nothing found")"),
       R"({"matches": [], "raw": "\"nothing found\""})"},
      {"bytes that are not UTF-8", finished(0, "{\"result\": \"caf\xE9 [\"}"),
       R"({"matches": [], "raw": "caf\ufffd ["})"},
      {"failed with bytes that are not UTF-8", finished(1, "", "bad \xFF\xFE"),
       R"({"error": "bad \ufffd\ufffd"})"},
  };
  // The case name labels a failure.
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(ask_reply_of(c.run)), c.reply) << c.name;
  }
}

// The tool runs with the session map unlocked, and the answer's ids are
// tested against the map as it is once the answer is in.
TEST_F(AskTest, TheIdTestSeesIndexAsTheAnswerArrives) {
  set_index({object({{"id", "kept"}}), object({{"id", "gone"}})});
  // The answer names one id that will leave the index, one that stays and one that will be added.
  home.set_fake("ask.stdout", printed(R"([{"id": "gone"}, {"id": "kept"}, {"id": "new"}])"));
  // While ask.hold exists the fake keeps running; removing it below lets the run finish.
  home.set_fake("ask.hold", "");
  std::string reply;
  std::thread asking([&] { reply = to_json_text(run_ask("anything")); });

  // One deadline bounds both the wait for the tool and the map read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // calls/1 appears once the fake has started.
  while (!tool_ran() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A read of the map waits for its lock: one that does not return while
  // the tool is held is one the asking thread kept.
  std::future<size_t> reading = std::async(std::launch::async, [] { return copy_summaries().size(); });
  EXPECT_EQ(reading.wait_until(deadline), std::future_status::ready) << "the session map is locked while the tool runs";
  // The index changes while the tool is held: gone leaves and new arrives.
  set_index({object({{"id", "kept"}}), object({{"id", "new"}})});
  fs::remove(home.path + "/.fake-claude/ask.hold");
  asking.join();

  // gone is dropped and new is kept, although the catalog sent to the tool listed gone and not
  // new.
  EXPECT_EQ(reply, R"({"matches": [{"id": "kept"}, {"id": "new"}]})");
  EXPECT_NE(first_call("args").find("id:gone"), std::string::npos);
}

TEST_F(AskTest, MissingToolAndMissingCacheFolder) {
  // Nothing exists at this path, so the tool cannot be found.
  CLAUDE_BIN = home.path + "/no/claude";
  const std::string not_found = to_json_text(run_ask("q"));
  EXPECT_EQ(not_found, not_found_reply());
  // The user is told where the tool was looked for and what to install.
  EXPECT_NE(not_found.find(home.path + "/.local/bin/claude"), std::string::npos);
  EXPECT_NE(not_found.find("npm install -g @anthropic-ai/claude-code"), std::string::npos);
  CLAUDE_BIN = home.path + "/.local/bin/claude";
  // With the tool back but the cache folder gone, the reply is the same not-found one and the fake
  // never starts.
  fs::remove_all(home.cache());
  EXPECT_EQ(to_json_text(run_ask("q")), not_found_reply());
  EXPECT_FALSE(tool_ran());
}

}  // namespace
}  // namespace vellumark
