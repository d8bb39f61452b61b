// The command line run as the real executable: the argument table's answers
// (help, version, usage errors and their exit statuses), and `list` and
// `search` on a small history, plain and as JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Takes everything before the first newline; with no newline, find gives npos and substr keeps the
// whole text, so "a\nb" gives "a" and "a" gives "a".
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Builds one transcript line as JSON, using `type` both as the entry type and as the message role;
// cwd, t and content are pasted in unescaped, so callers pass text without quotes or backslashes,
// and content must already be JSON.
std::string entry(const char* type, const std::string& cwd, const std::string& t, const std::string& content) {
  return std::string(R"({"type": ")") + type + R"(", "cwd": ")" + cwd + R"(", "timestamp": ")" + t +
         R"(", "message": {"role": ")" + type + R"(", "content": )" + content + "}}";
}

// A user entry whose content is the text as a plain JSON string.
std::string prompt(const std::string& cwd, const std::string& t, const std::string& text) {
  return entry("user", cwd, t, "\"" + text + "\"");
}

// An assistant entry whose content is a one-element array holding a single text block.
std::string reply(const std::string& cwd, const std::string& t, const std::string& text) {
  return entry("assistant", cwd, t, R"([{"type": "text", "text": ")" + text + "\"}]");
}

// Two sessions in two folders; the websocket one is the newer.
struct SmallHistory {
  TestHome home;
  // The tests match sessions by an id's first eight characters, e.g. "11111111" in list output.
  std::string older = "11111111-aaaa-4aaa-8aaa-000000000001";
  std::string newer = "22222222-bbbb-4bbb-8bbb-000000000002";

  // The folder names mirror each cwd with '/' turned into '-', e.g. "/work/parser" becomes
  // "-work-parser".
  SmallHistory() {
    home.write_transcript("-work-parser", older,
                          {prompt("/work/parser", "2025-03-01T10:00:00Z", "Speed up the tokenizer"),
                           reply("/work/parser", "2025-03-01T10:00:05Z", "The tokenizer now skips runs of ASCII.")});
    home.write_transcript("-work-client", newer,
                          {prompt("/work/client", "2025-04-02T09:00:00Z", "Fix the websocket reconnect loop"),
                           reply("/work/client", "2025-04-02T09:01:00Z", "scheduleReconnect now backs off.")});
  }

  // TZ=UTC makes the printed times equal the transcripts' UTC stamps: the newer session shows
  // 09:01, the time of its last entry (the reply), not 09:00.
  CommandRun run(const std::vector<std::string>& args) const { return run_vellumark(home.path, args, {"TZ=UTC"}); }
};

struct UsageCase {
  std::vector<std::string> args;
  int status;
  // Compared against stderr's first line only; the usage text follows on later lines.
  std::string first_err;  // the one-line error, empty for none
};

// Each case must exit 2, print its message as stderr's first line followed by the usage, and print
// nothing to stdout; an overlong number such as 99999999999 is refused like 0 or 'ten', and
// "--serve=1" names only the switch.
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
    // Joins the arguments so that a failing expectation shows which case it came from.
    for (const std::string& arg : c.args) shown += arg + " ";
    CommandRun run = run_vellumark(home.path, c.args);
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(first_line(run.err), c.first_err) << shown;
    // The leading newline requires the usage to begin on a line of its own, after the error line.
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
    // Help exits 0 with an empty stderr; the first line names the two top-level switches.
    EXPECT_EQ(first_line(run.out), "Usage: vellumark [--serve | --open]") << help;
    EXPECT_EQ(run.err, "") << help;
    for (const Subcommand& command : subcommands()) {
      // Each subcommand must appear on its own indented line, as two spaces, its name, then a
      // space.
      EXPECT_NE(run.out.find("\n  " + std::string(command.name) + " "), std::string::npos) << command.name;
    }
  }
  CommandRun version = run_vellumark(home.path, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vellumark " + std::string(vellumark::version()) + "\n");

  for (const Subcommand& command : subcommands()) {
    // Help wins wherever it stands, even beside what would be an error.
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"--bogus", "-h"}}) {
      // The command name goes first, giving e.g. {"list", "--bogus", "-h"}.
      args.insert(args.begin(), std::string(command.name));
      CommandRun run = run_vellumark(home.path, args);
      EXPECT_EQ(run.status, 0) << command.name;
      // rfind with position 0 is a starts-with test: the output must begin with that command's
      // usage line.
      EXPECT_EQ(run.out.rfind("Usage: vellumark " + std::string(command.name), 0), 0u) << run.out;
      // Every switch of the command must be shown in its help with a leading "--".
      for (const Switch& sw : command.switches) {
        EXPECT_NE(run.out.find("--" + std::string(sw.name)), std::string::npos) << command.name << " " << sw.name;
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.cache")) << "cache folder made";
}

TEST(CommandLineTest, ListPrintsNewestFirstOneLineEach) {
  SmallHistory history;
  // Sessions come newest first, one line each: date and time, the id's first eight characters, the
  // folder and the first prompt.
  CommandRun all = history.run({"list"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "2025-04-02 09:01  22222222  /work/client  Fix the websocket reconnect loop\n"
            "2025-03-01 10:00  11111111  /work/parser  Speed up the tokenizer\n");

  EXPECT_EQ(history.run({"list", "-n", "1"}).out,
            "2025-04-02 09:01  22222222  /work/client  Fix the websocket reconnect loop\n");
  // The trailing slash still matches /work/parser; an unknown folder gives empty output.
  EXPECT_EQ(history.run({"list", "--project", "/work/parser/"}).out,
            "2025-03-01 10:00  11111111  /work/parser  Speed up the tokenizer\n");
  EXPECT_EQ(history.run({"list", "--project", "/work/nowhere"}).out, "");

  CommandRun json = history.run({"list", "--json", "--limit=1"});
  ASSERT_EQ(json.status, 0);
  std::optional<Json> parsed = parse_json(json.out);
  ASSERT_TRUE(parsed) << json.out;
  // "total" counts every matching session (2) even though --limit=1 keeps only one entry in
  // "sessions", the newest.
  EXPECT_EQ(to_json_text(*parsed->get("total")), "2");
  const JsonArray& sessions = *parsed->get("sessions")->array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(text_of(sessions[0].get("id")), history.newer);
  EXPECT_EQ(text_of(sessions[0].get("title")), "Fix the websocket reconnect loop");
}

TEST(CommandLineTest, SearchPrintsABlockPerSessionAndTheApisJson) {
  SmallHistory history;
  // One block per session: its title, a line with the time, folder and full id, then each matching
  // prompt and reply numbered within the session.
  CommandRun plain = history.run({"search", "reconnect"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Fix the websocket reconnect loop\n"
            "2025-04-02 09:01  /work/client  " + history.newer + "\n"
            "  prompt 1  Fix the websocket reconnect loop\n"
            "  reply 1   scheduleReconnect now backs off.\n");
  // stdout is captured rather than a terminal, so no escape byte may appear.
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << "colour in a pipe";

  CommandRun none = history.run({"search", "nothing-like-this"});
  // No match exits 1 with empty output, as grep does.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(history.run({"search", "tokenizer", "--project", "/work/client"}).status, 1);
  // --until includes the named day (the session is from 10:00 that day), while --since the next
  // day leaves it out.
  EXPECT_EQ(history.run({"search", "tokenizer", "--until", "2025-03-01"}).status, 0);
  EXPECT_EQ(history.run({"search", "tokenizer", "--since", "2025-03-02"}).status, 1);
  // After "--", "-tokenizer" is taken as a search word, not a switch.
  EXPECT_EQ(history.run({"search", "--", "-tokenizer"}).status, 0) << "the other session";

  // The JSON is the server's own answer to the same question, to the byte.
  CommandRun json = history.run({"search", "websocket", "loop", "--json", "-n", "5", "--project=/work/client"});
  ASSERT_EQ(json.status, 0) << json.err;
  ServerProcess server(history.home.path);
  // The server is started on the same home and queried only once it can search.
  ASSERT_TRUE(server.wait_until_searchable());
  // The spaces become '+' and the slashes %2F; the CLI's JSON must equal this body with one
  // newline added.
  HttpReply api = http_get("/api/search?q=websocket+loop&limit=5&project=%2Fwork%2Fclient");
  EXPECT_EQ(json.out, api.body + "\n");
}

TEST(CommandLineTest, ExportPrintsThePagesMarkdown) {
  SmallHistory history;
  // "2222" is a prefix of the newer session's id, so the prefix alone selects it.
  CommandRun printed = history.run({"export", "2222"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  std::string file = history.home.path + "/out/session.md";
  std::filesystem::create_directories(history.home.path + "/out");
  // The file follows the umask, as a shell's redirection would, rather than
  // the cache's private mode.
  mode_t umask_before = umask(022);
  CommandRun written = history.run({"export", history.newer, "-o", file});
  umask(umask_before);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(read_file(file), printed.out);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The server also gets TZ=UTC, so the times in its markdown match the command's.
  ServerProcess server(history.home.path, {}, {"TZ=UTC"});
  ASSERT_TRUE(server.wait_until_indexed());
  HttpReply api = http_get("/api/export/" + history.newer + ".md");
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(printed.out, api.body);

  CommandRun unknown = history.run({"export", "9999"});
  EXPECT_EQ(unknown.status, 1);
  // A prefix that matches nothing exits 1 with this one line.
  EXPECT_EQ(unknown.err, "vellumark export: no session's id is or begins with '9999'\n");
}

// Sessions whose folders lie in the test's home, for resume to change to.
struct ResumableHistory {
  TestHome home;
  // The session's folder lies inside the test home and is created, so resume can change into it.
  std::string here = home.path + "/code/app";
  std::string id = "33333333-cccc-4ccc-8ccc-000000000003";
  // It shares the prefix "3333" with id, which makes "3333" ambiguous.
  std::string twin = "33334444-dddd-4ddd-8ddd-000000000004";  // its folder is gone

  ResumableHistory() {
    std::filesystem::create_directories(here);
    home.install_fake_claude();
    // The fake is set to exit with 7, the status the resume test expects back from vellumark.
    home.set_fake("other.exit", "7");
    home.write_transcript("-code-app", id, {prompt(here, "2025-05-01T10:00:00Z", "Resume me")});
    // Its cwd, home/gone, is never created.
    home.write_transcript("-gone", twin, {prompt(home.path + "/gone", "2025-05-02T10:00:00Z", "Gone")});
  }

  // Reads the file the fake wrote for its nth call, e.g. "args" or "cwd", counting from 1.
  std::string call(int n, const char* what) const {
    return read_file(home.path + "/.fake-claude/calls/" + std::to_string(n) + "/" + what);
  }
  // True once the fake has recorded an nth call.
  bool called(int n) const { return std::filesystem::exists(home.path + "/.fake-claude/calls/" + std::to_string(n)); }
};

TEST(CommandLineTest, ResumeBecomesClaudeInTheSessionsFolder) {
  ResumableHistory history;
  // The fake's exit status is the command's: it replaced the process.
  CommandRun resumed = run_vellumark(history.home.path, {"resume", "33333333"});
  // A status of 7 can only be the fake's own exit status, so vellumark handed its process over to
  // it.
  EXPECT_EQ(resumed.status, 7) << resumed.err;
  // The explicit length of 9 keeps the NUL, which the char* constructor would stop at; each
  // argument in the file ends with a NUL.
  EXPECT_EQ(history.call(1, "args"), std::string("--resume\0", 9) + history.id + std::string("\0", 1));
  EXPECT_EQ(history.call(1, "cwd"), history.here + "\n");

  CommandRun forked = run_vellumark(history.home.path, {"resume", "--fork", history.id});
  EXPECT_EQ(forked.status, 7) << forked.err;
  // The 16 bytes are the NUL ending the id, the 14 characters of "--fork-session" and its own
  // closing NUL.
  EXPECT_EQ(history.call(2, "args"),
            std::string("--resume\0", 9) + history.id + std::string("\0--fork-session\0", 16));
}

TEST(CommandLineTest, ResumeRefusesAMissingFolderAndAnUnclearId) {
  ResumableHistory history;
  CommandRun gone = run_vellumark(history.home.path, {"resume", "33334444"});
  EXPECT_EQ(gone.status, 1);
  // The message joins the full id, the folder and the system's error text.
  EXPECT_EQ(gone.err, "vellumark: cannot resume " + history.twin + " in its folder " + history.home.path +
                          "/gone: No such file or directory\n");

  CommandRun unclear = run_vellumark(history.home.path, {"resume", "3333"});
  EXPECT_EQ(unclear.status, 1);
  // An ambiguous prefix exits 1, giving the number of matching sessions and then listing their
  // ids.
  EXPECT_EQ(first_line(unclear.err), "vellumark resume: '3333' begins 2 sessions' ids; give more of it:");
  EXPECT_NE(unclear.err.find(history.twin), std::string::npos);

  CommandRun none = run_vellumark(history.home.path, {"resume", "ffff"});
  EXPECT_EQ(none.status, 1);
  // Neither failure above nor an unknown prefix ran the fake, so no first call exists.
  EXPECT_FALSE(history.called(1)) << "claude ran";
}

}  // namespace
}  // namespace vellumark::testing
