// `vellumark pick` driven through a pseudo-terminal as a user drives it:
// typing searches, keys move, Enter and Ctrl-F resume through the fake
// `claude`, and every way out leaves the terminal's modes as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/command_run.h"
#include "support/pseudo_terminal.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

// The picker's hints, the last line it draws: once they show, it reads keys.
constexpr std::string_view kDrawn = "leave";

// Three sessions in folders that exist, newest first: docs, client, parser;
// the ids of client and parser begin alike.
struct PickHistory {
  TestHome home;
  std::string parser = "22221111-aaaa-4aaa-8aaa-000000000001";
  std::string client = "22222222-bbbb-4bbb-8bbb-000000000002";
  std::string docs = "33333333-cccc-4ccc-8ccc-000000000003";

  PickHistory() {
    home.install_fake_claude();
    home.set_fake("other.exit", "7");
    add(parser, "parser", "2025-03-01T10:00:00Z", "Speed up the tokenizer");
    add(client, "client", "2025-04-02T09:00:00Z", "Fix the websocket reconnect loop");
    add(docs, "docs", "2025-05-03T08:00:00Z", "Write the release notes");
  }

  void add(const std::string& id, const std::string& name, const std::string& t, const std::string& text) const {
    std::string folder = home.path + "/code/" + name;
    std::filesystem::create_directories(folder);
    std::string members = "\"cwd\": " + json_text(folder) + ", \"timestamp\": " + json_text(t);
    home.write_transcript("-code-" + name, id, {prompt_line(text, members), reply_line("Done: " + text, members)});
  }

  std::string folder(const std::string& name) const { return home.path + "/code/" + name; }
  std::string call(const char* what) const { return read_file(home.path + "/.fake-claude/calls/1/" + what); }
  bool called() const { return std::filesystem::exists(home.path + "/.fake-claude/calls/1"); }

  // `vellumark <args>`, once the picker has drawn its first screen.
  std::unique_ptr<PseudoTerminal> start(std::vector<std::string> args) const {
    std::vector<std::string> argv = {VELLUMARK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto terminal = std::make_unique<PseudoTerminal>(home.path, argv, std::vector<std::string>{"TZ=UTC"});
    EXPECT_TRUE(terminal->wait_for(kDrawn)) << terminal->output;
    return terminal;
  }
};

std::string resumed(const std::string& id, bool fork = false) {
  return std::string("--resume\0", 9) + id + std::string("\0", 1) + (fork ? std::string("--fork-session\0", 15) : "");
}

struct KeysCase {
  std::vector<std::string> args;
  std::string keys;
  std::string session;  // which of the history's sessions, by folder
  bool fork;
};

TEST(PickerTest, KeysChooseTheSessionThatIsResumedInItsFolder) {
  const KeysCase cases[] = {
      {{"pick"}, "\r", "docs", false},                         // the newest first
      {{"pick"}, "\x0e\r", "client", false},                   // Ctrl-N
      // Down, Down; and Up and Ctrl-P: as xterm sends the arrows once the
      // program asks for its keypad.
      {{"pick"}, "\x1bOB\x1bOB\r", "parser", false},
      {{"pick"}, "\x1bOB\x1bOB\x1bOA\x10\r", "docs", false},
      {{"pick"}, "\x0e\x0e\x0e\x0e\r", "parser", false},       // moving stops at the last
      {{"pick"}, "websock\r", "client", false},                // typed, its last word a start of words
      {{"pick"}, "tokenizer\x06", "parser", true},             // Ctrl-F forks
      {{"pick", "release"}, "\r", "docs", false},              // words given on the command line
      {{"pick", "release"}, "\x15reconnect\r", "client", false},  // Ctrl-U clears them
      {{"pick"}, "websocketz\x7f\x7f\r", "client", false},     // Backspace
      {{"pick"}, "2222\x0e\r", "parser", false},              // the start of ids, newest first
      // resume opens the picker on words and on the start of several ids.
      {{"resume", "release", "notes"}, "\r", "docs", false},
      {{"resume", "2222"}, "\x0e\r", "parser", false},
      {{"resume", "--fork", "reconnect"}, "\r", "client", true},
  };
  for (const KeysCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    PickHistory history;
    auto terminal = history.start(c.args);
    terminal->type(c.keys);
    EXPECT_EQ(terminal->wait_for_exit(), 7) << terminal->output;
    std::string id = c.session == "docs" ? history.docs : c.session == "client" ? history.client : history.parser;
    EXPECT_EQ(history.call("args"), resumed(id, c.fork));
    EXPECT_EQ(history.call("cwd"), history.folder(c.session) + "\n");
  }
}

TEST(PickerTest, EnterWithNothingListedWaitsForMore) {
  PickHistory history;
  auto terminal = history.start({"pick"});
  terminal->type("nothingmatchesthis\r\x15websocket\r");
  EXPECT_EQ(terminal->wait_for_exit(), 7) << terminal->output;
  EXPECT_EQ(history.call("args"), resumed(history.client));
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

// xterm's end of the alternate screen, which the picker draws on.
constexpr std::string_view kScreenLeft = "\x1b[?1049l";

TEST(PickerTest, EscLeavesTheTerminalAsItWas) {
  PickHistory history;
  std::vector<std::string> argv = {VELLUMARK_EXE, "pick"};
  PseudoTerminal terminal(history.home.path, argv);
  termios before = terminal.modes();
  ASSERT_TRUE(terminal.wait_for(kDrawn)) << terminal.output;
  EXPECT_FALSE(same_modes(before, terminal.modes())) << "the picker reads keys one by one";
  size_t drawn = terminal.output.size();
  terminal.type("\x1b");
  EXPECT_EQ(terminal.wait_for_exit(), 130);
  EXPECT_TRUE(same_modes(before, terminal.modes()));
  EXPECT_NE(terminal.output.find(kScreenLeft, drawn), std::string::npos);
  EXPECT_FALSE(history.called());
}

TEST(PickerTest, SignalsThatEndItGiveTheTerminalBackFirst) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    PickHistory history;
    PseudoTerminal terminal(history.home.path, {VELLUMARK_EXE, "pick"});
    termios before = terminal.modes();
    ASSERT_TRUE(terminal.wait_for(kDrawn)) << terminal.output;
    size_t drawn = terminal.output.size();
    kill(terminal.pid(), signal);
    EXPECT_EQ(terminal.wait_for_exit(), 128 + signal);
    EXPECT_TRUE(same_modes(before, terminal.modes()));
    EXPECT_NE(terminal.output.find(kScreenLeft, drawn), std::string::npos);
  }
}

TEST(PickerTest, ResizedItDrawsAgainAndStillChooses) {
  PickHistory history;
  auto terminal = history.start({"pick"});
  for (auto [rows, columns] : {std::pair{40, 120}, std::pair{3, 10}, std::pair{1, 1}, std::pair{24, 80}}) {
    size_t from = terminal->output.size();
    terminal->resize(rows, columns);
    // Each size is drawn before the next arrives; the last is drawn whole.
    if (rows > 2) {
      EXPECT_TRUE(terminal->wait_for("> ", from)) << rows << "x" << columns;
    }
  }
  EXPECT_TRUE(terminal->wait_for(kDrawn, 0));
  terminal->type("\x0e\r");
  EXPECT_EQ(terminal->wait_for_exit(), 7) << terminal->output;
  EXPECT_EQ(history.call("args"), resumed(history.client));
}

TEST(PickerTest, WithoutATerminalItSaysSo) {
  PickHistory history;
  CommandRun pick = run_vellumark(history.home.path, {"pick"});
  EXPECT_EQ(pick.status, 2);
  EXPECT_EQ(pick.err, "vellumark pick: needs a terminal; 'vellumark search' and 'vellumark list' print to a pipe\n");

  CommandRun words = run_vellumark(history.home.path, {"resume", "release", "notes"});
  EXPECT_EQ(words.status, 1);
  EXPECT_EQ(words.err,
            "vellumark resume: 'release notes' is not an id; words pick a session only in a terminal "
            "('vellumark search' finds its id)\n");
  CommandRun unclear = run_vellumark(history.home.path, {"resume", "2222"});
  EXPECT_EQ(unclear.status, 1);
  EXPECT_EQ(unclear.err.substr(0, unclear.err.find('\n')),
            "vellumark resume: '2222' begins 2 sessions' ids; give more of it:");
  EXPECT_FALSE(history.called());
}

}  // namespace
}  // namespace vellumark::testing
