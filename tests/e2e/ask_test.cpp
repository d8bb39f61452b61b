// POST /api/ask end to end: the real server, its index of fixture
// transcripts, and the fake `claude` answering the one-shot prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ask/catalog.h"
#include "support/server_process.h"
#include "support/server_suite.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every session gets the same cwd and timestamp, so the catalog lines that the tests look for
// differ only in id and title.
std::string shop_prompt(std::string_view text) {
  return prompt_line(text, R"("cwd": "/w/shop", "timestamp": "2025-06-02T10:00:00Z")");
}

// Only trailing newlines and spaces go, so a recorded pid file ending in a newline yields the bare
// number.
std::string strip(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A piece is taken only when a NUL ends it, so "a\0b\0" gives {"a", "b"}, and any text after the
// last NUL is dropped.
std::vector<std::string> split_nul(const std::string& joined) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = joined.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(joined.substr(start, end - start));
  }
  return parts;
}

// The folders under HOME/.fake-claude/calls of the one-shot prompt's runs;
// the agents listing may run meanwhile and is left out.
std::vector<std::string> ask_calls(const TestHome& home) {
  std::vector<std::string> calls;
  std::error_code ec;
  // With ec, a calls folder that does not exist yet (no run so far, or removed by SetUp) gives an
  // empty list instead of throwing.
  for (const auto& entry : fs::directory_iterator(home.path + "/.fake-claude/calls", ec)) {
    // The three-byte literal keeps the NUL that ends the recorded -p argument; a plain C string
    // would stop before it and also match "-pfoo".
    if (read_file(entry.path().string() + "/args").starts_with(std::string("-p\0", 3))) {
      calls.push_back(entry.path().string());
    }
  }
  return calls;
}

// The whole suite shares one home with two sessions, one fake claude and one server. Indexing is
// waited for once, so every test's catalog holds both sessions.
class AskEndToEnd : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    make_home();
    home_->write_transcript("shop", "s1", {shop_prompt("fix the checkout rounding")});
    home_->write_transcript("site", "s2", {shop_prompt("draw the landing page")});
    home_->install_fake_claude();
    start_server();
    ASSERT_TRUE(server_->wait_until_indexed());
  }
  // Each test steers the fake afresh and sees only its own runs.
  void SetUp() override { fs::remove_all(home_->path + "/.fake-claude"); }
};

TEST_F(AskEndToEnd, AnswersWithTheKnownSessionsThatTheToolNames) {
  // The result is prose followed by an array. s2 is a known session and keeps its reason and
  // confidence, while "elsewhere" names no session and must be dropped from the reply.
  home_->set_fake("ask.stdout",
                  R"({"type": "result", "result": "Here:\n[{\"id\": \"s2\", \"reason\": \"a page\", )"
                  R"(\"confidence\": 0.8}, {\"id\": \"elsewhere\"}]"})");
  // A leading space, an ideographic space (U+3000) and a trailing newline are all trimmed before
  // the question reaches the prompt, as the check on args[1] below shows.
  HttpReply reply = http_post("/api/ask", R"({"question": " \u3000the landing page\n"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  EXPECT_EQ(reply.body, R"({"matches": [{"id": "s2", "reason": "a page", "confidence": 0.8}]})");

  std::vector<std::string> calls = ask_calls(*home_);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> args = split_nul(read_file(calls[0] + "/args"));
  // Seven arguments: -p, the prompt, then the same fixed options that the large-history test
  // lists.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_NE(args[1].find("USER'S QUESTION:\nthe landing page\n\nCATALOG"), std::string::npos) << args[1];
  EXPECT_NE(args[1].find("\nid:s1 | 2025-06-02 | /w/shop | title: fix the checkout rounding"),
            std::string::npos);
  EXPECT_NE(args[1].find("\nid:s2 | 2025-06-02 | /w/shop | title: draw the landing page"),
            std::string::npos);
  EXPECT_NE(args[1].find(home_->cache() + "/<id>.json"), std::string::npos);
  // The tool runs from the cache folder. It is compared in canonical form because the recorded
  // working folder has its links resolved.
  EXPECT_EQ(read_file(calls[0] + "/cwd"), fs::canonical(home_->cache()).string() + "\n");
}

// Null, zero and an empty array count as no question, as do an empty body and a question made only
// of whitespace (tab, newline, em space U+2003). Other numbers, booleans, non-empty arrays and
// objects are refused as not text.
TEST_F(AskEndToEnd, QuestionsThatAreEmptyOrNotText) {
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {"", R"({"error": "empty question"})"},
      {"{}", R"({"error": "empty question"})"},
      {R"({"question": ""})", R"({"error": "empty question"})"},
      {R"({"question": " \t\n\u2003 "})", R"({"error": "empty question"})"},
      {R"({"question": null})", R"({"error": "empty question"})"},
      {R"({"question": 0})", R"({"error": "empty question"})"},
      {R"({"question": []})", R"({"error": "empty question"})"},
      {R"({"question": 42})", R"({"error": "question must be text"})"},
      {R"({"question": true})", R"({"error": "question must be text"})"},
      {R"({"question": ["where"]})", R"({"error": "question must be text"})"},
      {R"({"question": {"text": "where"}})", R"({"error": "question must be text"})"},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_post("/api/ask", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  // None of these refused questions may reach the tool.
  EXPECT_TRUE(ask_calls(*home_).empty());
}

TEST_F(AskEndToEnd, EveryWayTheToolEndsIsAReply) {
  // A failure is reported with the tool's trimmed standard error, else its standard output, else a
  // fixed phrase. Output holding no array that parses is returned as raw text, with bad bytes
  // shown as U+FFFD. An array found inside plain text is used, and its non-object entry 3 is
  // skipped.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> fake;
    std::string reply;
  } cases[] = {
      {"failed with words", {{"ask.exit", "1"}, {"ask.stderr", "  rate limited\n"}},
       R"({"error": "rate limited"})"},
      {"failed on standard output", {{"ask.exit", "2"}, {"ask.stdout", "login first\n"}},
       R"({"error": "login first"})"},
      {"failed silently", {{"ask.exit", "1"}, {"ask.stdout", ""}}, R"({"error": "claude failed"})"},
      {"no result text", {{"ask.stdout", R"({"result": null})"}},
       R"({"error": "claude answered without a text result"})"},
      {"bytes that are not UTF-8", {{"ask.stdout", "\xFF no array"}},
       R"({"matches": [], "raw": "\ufffd no array"})"},
      {"an array that does not parse", {{"ask.stdout", R"({"result": "[{\"id\": \"s1\"]"})"}},
       R"({"matches": [], "raw": "[{\"id\": \"s1\"]"})"},
      {"plain text", {{"ask.stdout", "try [{\"id\": \"s1\"}, 3]"}}, R"({"matches": [{"id": "s1"}]})"},
  };
  for (const Case& c : cases) {
    // Cleared between cases, so no fake setting from an earlier case carries over.
    fs::remove_all(home_->path + "/.fake-claude");
    for (const auto& [name, content] : c.fake) home_->set_fake(name, content);
    HttpReply reply = http_post("/api/ask", R"({"question": "anything"})");
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
  }
}

TEST_F(AskEndToEnd, AToolThatIsGoneOrCannotStart) {
  std::string tool = home_->path + "/.local/bin/claude";
  // The tool is put back before any check, so a failing assertion cannot leave the rest of the
  // suite without it.
  fs::rename(tool, tool + ".away");
  HttpReply gone = http_post("/api/ask", R"({"question": "anything"})");
  fs::rename(tool + ".away", tool);
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(gone.body.starts_with(R"({"error": "claude CLI not found: looked on the search path)")) << gone.body;
  EXPECT_NE(gone.body.find(tool), std::string::npos) << gone.body;

  ::chmod(tool.c_str(), 0644);
  HttpReply refused = http_post("/api/ask", R"({"question": "anything"})");
  ::chmod(tool.c_str(), 0755);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"error": "claude CLI could not be started: Permission denied"})");
}

TEST_F(AskEndToEnd, ARunningAskDoesNotDelayStatus) {
  // ask.hold keeps the fake running until the file is removed. The status request below is made
  // while the ask's tool still runs, so it shows that a pending ask does not hold up other
  // requests.
  home_->set_fake("ask.hold", "");
  std::atomic<bool> answered = false;
  HttpReply reply;
  std::thread asking([&] {
    reply = http_post("/api/ask", R"({"question": "anything"})");
    answered = true;
  });
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // Waits for the fake to record its run, so the status request surely overlaps it.
  while (ask_calls(*home_).empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(ask_calls(*home_).size(), 1u);

  HttpReply status = http_get("/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_FALSE(answered) << "the ask ended before its tool was let go";

  fs::remove(home_->path + "/.fake-claude/ask.hold");
  asking.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"matches": []})");
}

// Ended, or a zombie that no one has reaped yet: either way it runs no more.
bool process_ended(const std::string& pid) {
  // The command name sits in parentheses and may itself hold ')'. The state letter comes one space
  // after the last ')', hence rfind and +2. An unreadable file comes back empty and counts as
  // ended.
  std::string stat = read_file("/proc/" + pid + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// A client that gives up (the page's Cancel) leaves no one to read the
// answer, and the tool spends tokens while it runs: it is ended at once.
TEST_F(AskEndToEnd, AClientThatGoesAwayEndsTheTool) {
  home_->set_fake("ask.hold", "");
  // A raw socket, unlike http_post, lets the test close the connection while the request still
  // waits on the tool.
  int fd = connect_to_server();
  ASSERT_GE(fd, 0);
  const std::string body = R"({"question": "anything"})";
  const std::string request = "POST /api/ask HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string pid;
  while (Clock::now() < deadline) {
    std::vector<std::string> calls = ask_calls(*home_);
    // Loops until the newest run's pid file holds a number, not merely until the run folder
    // exists.
    if (!calls.empty() && !(pid = strip(read_file(calls.back() + "/pid"))).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_FALSE(process_ended(pid));

  ::close(fd);
  deadline = Clock::now() + std::chrono::seconds(10);
  while (!process_ended(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Removed only after the waiting window, so a tool that was not ended can finish instead of
  // lingering.
  fs::remove(home_->path + "/.fake-claude/ask.hold");
  EXPECT_TRUE(process_ended(pid)) << "the tool still runs with no one to answer";
  // The server goes on answering.
  EXPECT_EQ(http_get("/api/status").status, 200);
}

// Thousands of sessions make a prompt longer than one command-line argument
// may be; it reaches the tool on standard input instead. Their catalog is
// past its budget, so it holds the sessions the local search ranks highest
// for the question first, then the newest, up to the budget.
TEST(AskLargeHistory, FiveThousandSessionsGetAnAnswer) {
  TestHome home;
  const int sessions = 5000;
  // Sessions are spread over 20 project folders. Only session 4321 mentions the zeppelin, so the
  // local search can rank it above every other session.
  for (int i = 0; i < sessions; ++i) {
    home.write_transcript("proj-" + std::to_string(i % 20), "session-" + std::to_string(i),
                          {shop_prompt("please look into the failing nightly build, number " +
                                       std::to_string(i) + (i == 4321 ? " with the zeppelin" : ""))});
  }
  home.install_fake_claude();
  home.set_fake("ask.stdout", R"({"result": "[{\"id\": \"session-4321\"}]"})");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  // 5000 transcripts get a 300-second limit rather than the default.
  ASSERT_TRUE(server.wait_until_indexed(300));
  // The search index fills in after the digests.
  for (int i = 0; i < 3000 && http_get("/api/search?q=zeppelin").body.find("\"complete\": true") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  HttpReply reply = http_post("/api/ask", R"({"question": "the nightly build with the zeppelin"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"matches": [{"id": "session-4321"}]})");

  std::vector<std::string> calls = ask_calls(home);
  ASSERT_EQ(calls.size(), 1u);
  // Six arguments: the prompt is no longer among them.
  EXPECT_EQ(split_nul(read_file(calls[0] + "/args")),
            (std::vector<std::string>{"-p", "--output-format", "json", "--no-session-persistence",
                                      "--allowedTools", "Read,Grep,Glob"}));
  // The fake keeps what it read on standard input.
  std::string prompt = read_file(calls[0] + "/stdin");
  // 128 KiB is the largest single argument Linux accepts, so this prompt could not have been
  // passed as one.
  EXPECT_GT(prompt.size(), 128u * 1024);
  EXPECT_TRUE(prompt.starts_with("You are a session-retrieval engine"));
  EXPECT_TRUE(prompt.ends_with("Return [] if nothing plausibly matches."));
  size_t lines = 0;
  // The ++at steps past each match, so find moves on to the next catalog line.
  for (size_t at = 0; (at = prompt.find("\nid:session-", at)) != std::string::npos; ++at) ++lines;
  // Fewer lines than sessions but more than 1000: the budget trimmed the catalog without emptying
  // it.
  EXPECT_LT(lines, static_cast<size_t>(sessions));
  EXPECT_GT(lines, 1000u);
  // The 2000 bytes allow for the prompt's fixed wording around the catalog.
  EXPECT_LT(prompt.size(), kCatalogBudget + 2000);  // the catalog and the prompt's own words
  EXPECT_EQ(prompt.find("\nid:session-"), prompt.find("\nid:session-4321 |"));  // the search's best first
}

}  // namespace
}  // namespace vellumark::testing
