// The program's command line: the launcher's switches, and a table of
// subcommands, each with its own switches, operands and help. The table is
// the one source of the usage text, of each subcommand's --help, of the man
// page and of the shell completions, so a subcommand is added in one place.
//
// Contract of run_command_line: help and version go to standard output with
// exit status 0; a usage error (an unknown subcommand or switch, a switch
// without its value, a bad value) prints one line "vellumark[ <command>]:
// <why>" and then the usage to standard error, with exit status 2. Nothing
// touches the cache folder or anything else before the command line has been
// read whole, so a typo costs nothing. A subcommand then runs after the
// start-up steps (settings, cache folder, the `claude` tool); without one the
// start decision runs as it always has (launcher.h).
#pragma once

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark {

// What a switch's value must be; the command line refuses any other.
enum class ValueKind {
  text,
  count,  // a whole number from 1
  date,   // YYYY, YYYY-MM or YYYY-MM-DD
};

// A switch of a subcommand: "--name", or "--name VALUE" when `value` names
// what it takes; `letter`, when not 0, is its one-letter form ("-n").
struct Switch {
  std::string_view name;   // without the dashes
  char letter = 0;
  std::string_view value;  // empty: a flag
  std::string_view help;
  ValueKind kind = ValueKind::text;
};

// What a subcommand was given: its operands in order, and its switches as
// given, a flag's value being empty. A switch given twice counts the last.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> switches;

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
};

// What a completion offers for a subcommand's operands.
enum class OperandKind { none, words, session };

struct Subcommand {
  std::string_view name;
  std::string_view operands;     // as the synopsis shows them, e.g. "<words...>"
  std::string_view summary;      // one line, for the list of commands
  std::string_view description;  // paragraphs, for its --help and the man page
  std::vector<Switch> switches;
  OperandKind operand_kind = OperandKind::none;
  size_t min_operands = 0, max_operands = 0;
  std::string_view missing_operands;  // the usage error when too few are given
  // Runs once the start-up steps are done; returns the exit status.
  int (*run)(const Arguments&) = nullptr;
};

// Every subcommand, in the order the usage text lists them.
const std::vector<Subcommand>& subcommands();

// The switches of the program itself, without a subcommand.
const std::vector<Switch>& program_switches();

// What the program is, a paragraph, as its --help and the man page open.
std::string_view program_description();

// The paragraphs of a description: its text split at blank lines, one or
// more (an empty text is one empty paragraph).
std::vector<std::string_view> paragraphs_of(std::string_view text);

// The program's version, as --version prints it after the name.
std::string_view version();

// `vellumark --help`.
std::string usage_text();

// `vellumark <command> --help`.
std::string subcommand_usage(const Subcommand& command);

// Reads `args` (the command line without the program's name) and runs what
// it asks for; returns the exit status. See the contract above.
int run_command_line(const std::vector<std::string>& args);

}  // namespace vellumark
