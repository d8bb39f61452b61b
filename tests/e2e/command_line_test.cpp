// The command line run as the real executable: the argument table's answers
// (help, version, usage errors and their exit statuses), and `list` and
// `search` on a small history, plain and as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "common/json.h"
#include "support/command_run.h"
#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string entry(const char* type, const std::string& cwd, const std::string& t, const std::string& content) {
  return std::string(R"({"type": ")") + type + R"(", "cwd": ")" + cwd + R"(", "timestamp": ")" + t +
         R"(", "message": {"role": ")" + type + R"(", "content": )" + content + "}}";
}

std::string prompt(const std::string& cwd, const std::string& t, const std::string& text) {
  return entry("user", cwd, t, "\"" + text + "\"");
}

std::string reply(const std::string& cwd, const std::string& t, const std::string& text) {
  return entry("assistant", cwd, t, R"([{"type": "text", "text": ")" + text + "\"}]");
}

// Two sessions in two folders; the websocket one is the newer.
struct SmallHistory {
  TestHome home;
  std::string older = "11111111-aaaa-4aaa-8aaa-000000000001";
  std::string newer = "22222222-bbbb-4bbb-8bbb-000000000002";

  SmallHistory() {
    home.write_transcript("-work-parser", older,
                          {prompt("/work/parser", "2025-03-01T10:00:00Z", "Speed up the tokenizer"),
                           reply("/work/parser", "2025-03-01T10:00:05Z", "The tokenizer now skips runs of ASCII.")});
    home.write_transcript("-work-client", newer,
                          {prompt("/work/client", "2025-04-02T09:00:00Z", "Fix the websocket reconnect loop"),
                           reply("/work/client", "2025-04-02T09:01:00Z", "scheduleReconnect now backs off.")});
  }

  CommandRun run(const std::vector<std::string>& args) const { return run_vellumark(home.path, args, {"TZ=UTC"}); }
};

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string first_err;  // the one-line error, empty for none
};

TEST(CommandLineTest, UsageErrorsExitTwoWithOneLineAndTheUsage) {
  TestHome home;
  const UsageCase cases[] = {
      {{"--bogus"}, 2, "vellumark: unknown switch --bogus"},
      {{"--serve=1"}, 2, "vellumark: unknown switch --serve"},
      {{"frob"}, 2, "vellumark: unknown command 'frob'"},
      {{"--open", "now"}, 2, "vellumark: unexpected argument 'now'"},
      {{"search"}, 2, "vellumark search: give the words to search for"},
      {{"search", "x", "--limit"}, 2, "vellumark search: --limit needs a value (N)"},
      {{"search", "x", "--limit", "0"}, 2, "vellumark search: --limit must be a whole number from 1, not '0'"},
      {{"search", "x", "-n", "ten"}, 2, "vellumark search: --limit must be a whole number from 1, not 'ten'"},
      {{"search", "x", "--limit=99999999999"}, 2,
       "vellumark search: --limit must be a whole number from 1, not '99999999999'"},
      {{"search", "x", "--since", "2025-13-01"}, 2,
       "vellumark search: --since must be a date as YYYY-MM-DD, not '2025-13-01'"},
      {{"search", "x", "--until", "yesterday"}, 2,
       "vellumark search: --until must be a date as YYYY-MM-DD, not 'yesterday'"},
      {{"search", "x", "--project="}, 2, "vellumark search: --project needs a value (DIR)"},
      {{"search", "x", "-bar"}, 2, "vellumark search: unknown switch -bar (words that begin with '-' go after '--')"},
      {{"list", "--json=yes"}, 2, "vellumark list: --json takes no value"},
      {{"list", "--since", "2025"}, 2, "vellumark list: unknown switch --since"},
      {{"list", "extra"}, 2, "vellumark list: unexpected argument 'extra'"},
  };
  for (const UsageCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    CommandRun run = run_vellumark(home.path, c.args);
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(first_line(run.err), c.first_err) << shown;
    EXPECT_NE(run.err.find("\nUsage: vellumark"), std::string::npos) << shown;
    EXPECT_EQ(run.out, "") << shown;
  }
  // A typo costs nothing: no cache folder was made.
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.cache")) << "cache folder made";
}

TEST(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  TestHome home;
  for (const char* help : {"--help", "-h"}) {
    CommandRun run = run_vellumark(home.path, {help});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(first_line(run.out), "Usage: vellumark [--serve | --open]") << help;
    EXPECT_EQ(run.err, "") << help;
    for (const Subcommand& command : subcommands()) {
      EXPECT_NE(run.out.find("\n  " + std::string(command.name) + " "), std::string::npos) << command.name;
    }
  }
  CommandRun version = run_vellumark(home.path, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vellumark " + std::string(vellumark::version()) + "\n");

  for (const Subcommand& command : subcommands()) {
    // Help wins wherever it stands, even beside what would be an error.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--bogus", "-h"}}) {
      args.insert(args.begin(), std::string(command.name));
      CommandRun run = run_vellumark(home.path, args);
      EXPECT_EQ(run.status, 0) << command.name;
      EXPECT_EQ(run.out.rfind("Usage: vellumark " + std::string(command.name), 0), 0u) << run.out;
      for (const Switch& sw : command.switches) {
        EXPECT_NE(run.out.find("--" + std::string(sw.name)), std::string::npos) << command.name << " " << sw.name;
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.cache")) << "cache folder made";
}

TEST(CommandLineTest, ListPrintsNewestFirstOneLineEach) {
  SmallHistory history;
  CommandRun all = history.run({"list"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "2025-04-02 09:01  22222222  /work/client  Fix the websocket reconnect loop\n"
            "2025-03-01 10:00  11111111  /work/parser  Speed up the tokenizer\n");

  EXPECT_EQ(history.run({"list", "-n", "1"}).out,
            "2025-04-02 09:01  22222222  /work/client  Fix the websocket reconnect loop\n");
  EXPECT_EQ(history.run({"list", "--project", "/work/parser/"}).out,
            "2025-03-01 10:00  11111111  /work/parser  Speed up the tokenizer\n");
  EXPECT_EQ(history.run({"list", "--project", "/work/nowhere"}).out, "");

  CommandRun json = history.run({"list", "--json", "--limit=1"});
  ASSERT_EQ(json.status, 0);
  std::optional<Json> parsed = parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ(to_json_text(*parsed->get("total")), "2");
  const JsonArray& sessions = *parsed->get("sessions")->array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(text_of(sessions[0].get("id")), history.newer);
  EXPECT_EQ(text_of(sessions[0].get("title")), "Fix the websocket reconnect loop");
}

TEST(CommandLineTest, SearchPrintsABlockPerSessionAndTheApisJson) {
  SmallHistory history;
  CommandRun plain = history.run({"search", "reconnect"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Fix the websocket reconnect loop\n"
            "2025-04-02 09:01  /work/client  " + history.newer + "\n"
            "  prompt 1  Fix the websocket reconnect loop\n"
            "  reply 1   scheduleReconnect now backs off.\n");
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << "colour in a pipe";

  CommandRun none = history.run({"search", "nothing-like-this"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(history.run({"search", "tokenizer", "--project", "/work/client"}).status, 1);
  EXPECT_EQ(history.run({"search", "tokenizer", "--until", "2025-03-01"}).status, 0);
  EXPECT_EQ(history.run({"search", "tokenizer", "--since", "2025-03-02"}).status, 1);
  EXPECT_EQ(history.run({"search", "--", "-tokenizer"}).status, 0) << "the other session";

  // The JSON is the server's own answer to the same question, to the byte.
  CommandRun json = history.run({"search", "websocket", "loop", "--json", "-n", "5", "--project=/work/client"});
  ASSERT_EQ(json.status, 0) << json.err;
  ServerProcess server(history.home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  HttpReply api = http_get("/api/search?q=websocket+loop&limit=5&project=%2Fwork%2Fclient");
  EXPECT_EQ(json.out, api.body + "\n");
}

}  // namespace
}  // namespace vellumark::testing
