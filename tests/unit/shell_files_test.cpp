// The completions and the man page name every subcommand and every switch
// of the command line's table, each in its own syntax; bash's completion,
// run in bash, offers every subcommand.
#include "app/shell_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/command_line.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

// One generated text, with the patterns that text uses for long and short switches.
struct ShellText {
  const char* name;
  std::string text;
  std::string long_form;   // how it writes "--name", with NAME for the name
  std::string short_form;  // and "-x", with X for the letter
};

// Replaces the first occurrence of placeholder with name. The pattern must contain the
// placeholder, since replace throws out_of_range at npos.
std::string form(const std::string& pattern, std::string_view name, std::string_view placeholder) {
  std::string out = pattern;
  out.replace(out.find(placeholder), placeholder.size(), name);
  return out;
}

TEST(ShellFilesTest, EachNamesEverySubcommandAndSwitch) {
  const ShellText texts[] = {
      {"bash", bash_completion(), "--NAME", "-X"},
      {"zsh", zsh_completion(), "--NAME", "-X"},
      {"fish", fish_completion(), "-l NAME", "-s X"},
      {"man", man_page(), "\\fB\\-\\-NAME\\fR", "\\fB\\-X\\fR"},
  };
  for (const ShellText& shell : texts) {
    SCOPED_TRACE(shell.name);
    auto names = [&](const std::vector<Switch>& switches) {
      for (const Switch& sw : switches) {
        // Each switch's long form must appear in the syntax of this shell or page.
        EXPECT_NE(shell.text.find(form(shell.long_form, sw.name, "NAME")), std::string::npos) << sw.name;
        if (sw.letter) {
          EXPECT_NE(shell.text.find(form(shell.short_form, std::string(1, sw.letter), "X")), std::string::npos)
              << sw.letter;
        }
      }
    };
    names(program_switches());
    for (const Subcommand& command : subcommands()) {
      // Only the bare subcommand name is sought, with no surrounding syntax.
      EXPECT_NE(shell.text.find(std::string(command.name)), std::string::npos) << command.name;
      names(command.switches);
    }
  }
}

TEST(ShellFilesTest, BashOffersEverySubcommandAndASwitchesValues) {
  TestHome home;
  std::string script = home.path + "/vellumark.bash";
  write_file(script, bash_completion());
  // Sets COMP_WORDS and COMP_CWORD as bash does, then calls _vellumark and prints COMPREPLY. The
  // first call completes an empty word after the program; the second completes "--li" after
  // search.
  std::string command = "bash -c 'source " + script +
                        "; COMP_WORDS=(vellumark \"\"); COMP_CWORD=1; _vellumark; echo \"${COMPREPLY[*]}\"; "
                        "COMP_WORDS=(vellumark search --li); COMP_CWORD=2; _vellumark; echo \"${COMPREPLY[*]}\"'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << out;
  std::string first = out.substr(0, out.find('\n'));
  for (const Subcommand& sub : subcommands()) {
    // Padding both sides with spaces makes each name match as a whole word and not inside another
    // name.
    EXPECT_NE((" " + first + " ").find(" " + std::string(sub.name) + " "), std::string::npos) << sub.name;
  }
  // Everything after the first line is the second call's answer: only --limit starts with "--li".
  EXPECT_EQ(out.substr(first.size() + 1), "--limit\n");
}

}  // namespace
}  // namespace vellumark::testing
