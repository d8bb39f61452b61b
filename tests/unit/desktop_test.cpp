// Quoting for the shell, the resume command line, the Terminal script and the
// desktop operations, run against fake desktop programs on the search path.
#include "platform/desktop.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/process.h"
#include "platform/shell_quote.h"
#include "support/fake_desktop.h"
#include "support/scoped_env.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

using testing::install_fake_claude_on_path;
using testing::install_fake_programs;
using testing::make_fake_fail;
using testing::RecordedCall;
using testing::ScopedEnv;
using testing::recorded_calls;
using testing::TestHome;
using testing::WorldGuard;
using Args = std::vector<std::string>;

// Put after the fake bin folder when a real shell runs the resume line, so the shell still finds
// the system's tools while claude resolves to the fake.
const std::string kSystemPath = "/usr/bin:/bin";

// Runs `script` in a real shell in folder `cwd`; its standard output.
std::string shell_output(const std::string& script, const std::string& cwd = {}) {
  // Only standard output is returned, and time_limit caps how long the script may run.
  ProcessOptions options;
  options.cwd = cwd;
  options.time_limit = std::chrono::seconds(60);
  return run_process({"/bin/sh", "-c", script}, options).out;
}

// The text goes inside single quotes, and each embedded quote becomes '\'' (close, escaped quote,
// reopen), so "a'b" grows to 8 characters; $, backticks, backslashes and double quotes stay as
// they are, since nothing expands inside single quotes.
TEST(Shquote, QuotesAsOneWord) {
  EXPECT_EQ(shquote(""), "''");
  EXPECT_EQ(shquote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shquote("a'b").size(), 8u);
  EXPECT_EQ(shquote("$x `y` \\ \"z\""), "'$x `y` \\ \"z\"'");
}

// printf '%s' prints its argument with nothing added, so output equal to the input shows that the
// quoting held; "-n" checks that a word starting with a dash arrives as data.
TEST(Shquote, TheShellGetsTheTextBack) {
  for (std::string text : {"", "a'b", "''", "it's \"quoted\"", "back\\slash and  blanks",
                           "$HOME $(echo no) `echo no` ${x:-y}", "line\nbreak\ttab", "*?[a] ~ #",
                           "\xC3\xA9\xF0\x9F\x98\x80", "-n"}) {
    EXPECT_EQ(shell_output("printf '%s' " + shquote(text)), text) << text;
  }
}

// Folder and id are each shell-quoted, claude runs only after cd succeeds, and --fork-session is
// added only when asked for.
TEST(ResumeCommandLine, Form) {
  EXPECT_EQ(resume_command_line("/tmp/x", "abc", true),
            "cd '/tmp/x' && claude --resume 'abc' --fork-session");
  EXPECT_EQ(resume_command_line("/tmp/x", "abc", false), "cd '/tmp/x' && claude --resume 'abc'");
}

// The text of the string literal after `do script` in a Terminal script, read
// as AppleScript reads it; none when the literal does not end right before
// the end of the tell block.
std::optional<std::string> do_script_literal(const std::string& script) {
  const std::string opening = "do script \"";
  size_t start = script.find(opening);
  if (start == std::string::npos) return std::nullopt;
  std::string text;
  for (size_t i = start + opening.size(); i < script.size(); ++i) {
    if (script[i] == '\\' && i + 1 < script.size()) {
      text += script[++i];
    } else if (script[i] == '"') {
      // The closing quote must be followed by exactly a line break and end tell; any text after
      // the literal means it ended before the line did.
      if (script.substr(i + 1) != "\nend tell") return std::nullopt;
      return text;
    } else {
      text += script[i];
    }
  }
  // Reached when the literal never closes.
  return std::nullopt;
}

TEST(TerminalScript, TerminalGetsTheLineCharacterForCharacter) {
  for (std::string line : {resume_command_line("/tmp/x", "abc", false),
                           resume_command_line("/a \"b\" \\c\\", "x\\\"y", true),
                           std::string("ends with a backslash \\"), std::string("\"\"")}) {
    // Lines holding quotes, backslashes, a trailing backslash or nothing but quotes must come out
    // of the literal unchanged.
    std::string script = terminal_script(line);
    EXPECT_TRUE(script.starts_with("tell application \"Terminal\"\n")) << script;
    size_t activate = script.find("\n  activate\n");
    ASSERT_NE(activate, std::string::npos) << script;
    EXPECT_LT(activate, script.find("do script")) << script;
    EXPECT_EQ(do_script_literal(script), line) << script;
  }
}

// Each test gets a HOME of its own (where the fakes record their calls) and
// a search path that holds only its fake programs.
class DesktopTest : public ::testing::Test {
 protected:
  TestHome home_;
  // Declared after home_, so home_.path is set when this is built.
  std::string bin_ = home_.path + "/bin";
  WorldGuard world_{home_};
  // PATH holds only bin_, so a program the code runs must be a fake installed there or it is not
  // found.
  ScopedEnv path_env_{"PATH", bin_};
  // TERMINAL is unset so the default choice of emulator is what runs; tests that need it set it
  // themselves.
  ScopedEnv terminal_env_{"TERMINAL", std::nullopt};
  // SHELL points to a fake, so a terminal command that ends by running the user's shell leaves a
  // recorded call.
  ScopedEnv shell_env_{"SHELL", bin_ + "/user-shell"};

  void SetUp() override {
    std::filesystem::create_directories(bin_);
    // Every test gets user-shell, since each terminal command runs it once the line is done.
    install_fake_programs(bin_, {"user-shell"});
  }

  // The calls the fake desktop programs recorded under this home, in the order they were made.
  std::vector<RecordedCall> calls() const { return recorded_calls(home_.path + "/.fake-desktop/calls"); }
  std::vector<RecordedCall> claude_calls() const {
    return recorded_calls(home_.path + "/.fake-claude/calls");
  }
};

// err is the command's standard error as text, empty when there was none.
void expect_outcome(const CommandOutcome& outcome, bool ok, const std::string& err) {
  EXPECT_EQ(outcome.ok, ok);
  EXPECT_EQ(outcome.err, err);
}

// Each resume line runs in a real shell against the fake claude: folder and id must arrive as
// single words, even a line break or a leading double dash, and nothing in them is expanded, which
// the absent marker file checks.
TEST_F(DesktopTest, ResumeLineReachesClaudeAsOneWordEach) {
  install_fake_claude_on_path(bin_);
  ScopedEnv path{"PATH", bin_ + ":" + kSystemPath};
  struct Case {
    std::string folder, id;
    bool fork;
  } cases[] = {
      {"it's \"quoted\"", "a'b\"c", false},
      {"back\\slash and  blanks", "x\\y z", true},
      {"$HOME `touch pwned` $(touch pwned)", "$PATH;$(touch pwned)`touch pwned`", false},
      {"line\nbreak", "--fork-session", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Clears the previous case's record, so exactly one call is seen.
    std::filesystem::remove_all(home_.path + "/.fake-claude");
    std::string dir = home_.path + "/" + c.folder;
    std::filesystem::create_directories(dir);
    // Run from the home folder, so the line's cd is what moves claude into dir.
    shell_output(resume_command_line(dir, c.id, c.fork), home_.path);

    std::vector<RecordedCall> claude = claude_calls();
    ASSERT_EQ(claude.size(), 1u);
    Args expected = {"--resume", c.id};
    if (c.fork) expected.push_back("--fork-session");
    EXPECT_EQ(claude[0].args, expected);
    EXPECT_EQ(claude[0].cwd, dir);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path + "/pwned"));
}

// The && keeps claude from running when cd fails.
TEST_F(DesktopTest, ResumeLineDoesNotRunClaudeWhenTheFolderIsMissing) {
  install_fake_claude_on_path(bin_);
  ScopedEnv path{"PATH", bin_ + ":" + kSystemPath};
  shell_output(resume_command_line(home_.path + "/missing", "abc", false), home_.path);
  EXPECT_TRUE(claude_calls().empty());
}

// On macOS the Terminal line goes through osascript -e with the script, reveal through open -R,
// and opening through open; an empty path is still passed on as given.
TEST_F(DesktopTest, MacosCommands) {
  install_fake_programs(bin_, {"osascript", "open"});
  std::string line = resume_command_line("/tmp/a \"b\"", "x'y", true);
  expect_outcome(run_in_new_terminal(Desktop::macos, line), true, "");
  expect_outcome(reveal_path(Desktop::macos, "/tmp/a b.txt"), true, "");
  expect_outcome(open_path(Desktop::macos, "/tmp/a b.txt"), true, "");
  expect_outcome(reveal_path(Desktop::macos, ""), true, "");
  expect_outcome(open_path(Desktop::macos, ""), true, "");

  std::vector<RecordedCall> made = calls();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0].name, "osascript");
  EXPECT_EQ(made[0].args, (Args{"-e", terminal_script(line)}));
  EXPECT_EQ(made[1].name, "open");
  EXPECT_EQ(made[1].args, (Args{"-R", "/tmp/a b.txt"}));
  EXPECT_EQ(made[2].args, (Args{"/tmp/a b.txt"}));
  EXPECT_EQ(made[3].args, (Args{"-R", ""}));
  EXPECT_EQ(made[4].args, (Args{""}));
}

TEST_F(DesktopTest, FailureCarriesStandardErrorAsText) {
  install_fake_programs(bin_, {"osascript", "open"});
  // Leading blanks, carriage returns and trailing blank lines are dropped, and a byte that is not
  // valid UTF-8 is replaced.
  make_fake_fail(home_, "osascript", 1, " \t28:33: execution error: boom (-1728)\r\nsecond\xFF line\n\n");
  expect_outcome(run_in_new_terminal(Desktop::macos, "true"), false,
                 "28:33: execution error: boom (-1728)\nsecond\xEF\xBF\xBD line");
  // Standard error goes back even when the command succeeds.
  make_fake_fail(home_, "open", 0, "a warning\n");
  expect_outcome(open_path(Desktop::macos, "/x"), true, "a warning");
}

TEST_F(DesktopTest, CommandThatCannotStart) {
  // With nothing on the path, each command names the program it could not find; on freedesktop no
  // single emulator is required, so the error names none.
  expect_outcome(run_in_new_terminal(Desktop::macos, "true"), false, "osascript not found");
  expect_outcome(reveal_path(Desktop::macos, "/x"), false, "open not found");
  expect_outcome(open_path(Desktop::freedesktop, "/x"), false, "xdg-open not found");
  expect_outcome(run_in_new_terminal(Desktop::freedesktop, "true"), false,
                 "terminal emulator not found");
  testing::write_file(bin_ + "/open", "#!/bin/sh\n");  // not executable
  // A file that is there but cannot run reports why it failed to start.
  expect_outcome(open_path(Desktop::macos, "/x"), false, "open: Permission denied");
}

// The arguments that each terminal emulator gets: its own options, then the
// line in `sh -c`, followed by the user's shell so that the window stays.
TEST_F(DesktopTest, TerminalEmulatorConventions) {
  const std::string line = "true";
  // ${SHELL:-sh} falls back to sh when SHELL is unset or empty, and exec replaces the sh that ran
  // the line.
  const Args command = {"sh", "-c", "true; exec \"${SHELL:-sh}\""};
  struct Case {
    std::string name;
    Args options;
  } cases[] = {
      {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},      {"kitty", {}},              {"alacritty", {"-e"}},
      {"wezterm", {"start", "--"}},    {"xterm", {"-e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each emulator is installed alone and removed after its case, so none from an earlier case
    // can be chosen instead.
    std::filesystem::remove_all(home_.path + "/.fake-desktop");
    install_fake_programs(bin_, {c.name});

    expect_outcome(run_in_new_terminal(Desktop::freedesktop, line), true, "");
    std::vector<RecordedCall> made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].name, c.name);
    Args expected = c.options;
    expected.insert(expected.end(), command.begin(), command.end());
    EXPECT_EQ(made[0].args, expected);
    EXPECT_EQ(made[1].name, "user-shell");  // the window stays open on the user's shell
    std::filesystem::remove(bin_ + "/" + c.name);
  }
}

// konsole and xterm are on the path and kitty only outside it; with TERMINAL unset, empty or
// naming nothing runnable, the first known emulator found wins (konsole), while a TERMINAL that
// runs is used, with its own options when its name is known and -e when it is not.
TEST_F(DesktopTest, TheFirstTerminalEmulatorAvailable) {
  install_fake_programs(bin_, {"konsole", "xterm"});
  install_fake_programs(home_.path + "/elsewhere", {"kitty"});
  struct Case {
    std::optional<std::string> terminal;
    std::string chosen;
    Args options;
  } cases[] = {
      {std::nullopt, "konsole", {"-e"}},
      {"", "konsole", {"-e"}},
      {"xterm", "xterm", {"-e"}},
      {"no-such-terminal", "konsole", {"-e"}},
      {home_.path + "/elsewhere/kitty", "kitty", {}},  // known by its name, wherever it is
      {bin_ + "/user-shell", "user-shell", {"-e"}},    // unknown: the common -e
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal.value_or("(unset)"));
    std::filesystem::remove_all(home_.path + "/.fake-desktop");
    ScopedEnv terminal{"TERMINAL", c.terminal};
    expect_outcome(run_in_new_terminal(Desktop::freedesktop, "true"), true, "");
    std::vector<RecordedCall> made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made[0].name, c.chosen);
    // Only the leading options are compared; the command after them is checked in the test above.
    EXPECT_EQ(Args(made[0].args.begin(), made[0].args.begin() + c.options.size()), c.options);
  }
}

TEST_F(DesktopTest, TerminalEmulatorThatFails) {
  install_fake_programs(bin_, {"xterm"});
  // The trailing blank and line break are trimmed from the error the caller gets.
  make_fake_fail(home_, "xterm", 1, "xterm: Xt error: Can't open display: \n");
  expect_outcome(run_in_new_terminal(Desktop::freedesktop, "true"), false,
                 "xterm: Xt error: Can't open display:");
}

// The file manager's D-Bus method that shows items, used by both D-Bus tools.
const std::string kShowItems = "org.freedesktop.FileManager1.ShowItems";

// Asks the file manager to show one item by its file URI; the last, empty argument is the startup
// id.
Args gdbus_args(const std::string& uri) {
  return {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
          "/org/freedesktop/FileManager1", "--method", kShowItems, "['" + uri + "']", ""};
}

// gdbus is chosen over dbus-send and xdg-open, and the path becomes a file URI with spaces,
// commas, non-ASCII bytes, quotes and percent signs percent-encoded while slashes and dots stay.
TEST_F(DesktopTest, RevealAsksTheFileManager) {
  install_fake_programs(bin_, {"gdbus", "dbus-send", "xdg-open"});
  expect_outcome(reveal_path(Desktop::freedesktop, "/tmp/a b,c/\xC3\xA9'x\"%.txt"), true, "");
  std::vector<RecordedCall> made = calls();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "gdbus");
  EXPECT_EQ(made[0].args, gdbus_args("file:///tmp/a%20b%2Cc/%C3%A9%27x%22%25.txt"));
}

TEST_F(DesktopTest, RevealMakesARelativePathAbsolute) {
  install_fake_programs(bin_, {"gdbus"});
  expect_outcome(reveal_path(Desktop::freedesktop, "notes.md"), true, "");
  std::string cwd = std::filesystem::current_path().string();
  // The expected URI joins the working folder without encoding it, so the folder must hold no
  // character that would be encoded.
  ASSERT_EQ(cwd.find_first_of(" %'\"[]"), std::string::npos) << "the test needs a plain folder";
  EXPECT_EQ(calls().at(0).args, gdbus_args("file://" + cwd + "/notes.md"));
}

// Without gdbus, dbus-send makes the same call with typed arguments.
TEST_F(DesktopTest, RevealThroughDbusSend) {
  install_fake_programs(bin_, {"dbus-send", "xdg-open"});
  expect_outcome(reveal_path(Desktop::freedesktop, "/tmp/a b"), true, "");
  std::vector<RecordedCall> made = calls();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "dbus-send");
  EXPECT_EQ(made[0].args, (Args{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", kShowItems,
                                "array:string:file:///tmp/a%20b", "string:"}));
}

// When no D-Bus tool is present, or the one present fails, the parent folder is opened with
// xdg-open and its error is what the caller sees; an empty path gives an empty folder.
TEST_F(DesktopTest, RevealFallsBackToOpeningTheFolder) {
  struct Case {
    Args programs;
    std::string path, folder;
  } cases[] = {
      {{"xdg-open"}, "/tmp/a b/c.txt", "/tmp/a b"},  // no D-Bus tool
      {{"gdbus", "xdg-open"}, "/c.txt", "/"},        // no file manager answers
      {{"gdbus", "xdg-open"}, "", ""},               // nothing to show: xdg-open says so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // bin_ is rebuilt each case, so only that case's programs are present.
    std::filesystem::remove_all(bin_);
    std::filesystem::remove_all(home_.path + "/.fake-desktop");
    install_fake_programs(bin_, c.programs);
    make_fake_fail(home_, "gdbus", 1,
                   "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: not provided\n");
    make_fake_fail(home_, "xdg-open", 2, "xdg-open: said so\n");

    expect_outcome(reveal_path(Desktop::freedesktop, c.path), false, "xdg-open: said so");
    std::vector<RecordedCall> made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().name, "xdg-open");
    EXPECT_EQ(made.back().args, Args{c.folder});
  }
}

// On freedesktop, opening uses xdg-open even with an open program on the path.
TEST_F(DesktopTest, OpenWithXdgOpen) {
  install_fake_programs(bin_, {"xdg-open", "open"});
  expect_outcome(open_path(Desktop::freedesktop, "/tmp/a b.pdf"), true, "");
  std::vector<RecordedCall> made = calls();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].name, "xdg-open");
  EXPECT_EQ(made[0].args, Args{"/tmp/a b.pdf"});
}

}  // namespace
}  // namespace vellumark
