// The command line is read whole before anything runs: first the launcher's
// switches (the forms the desktop entry, the app bundle and scripts use
// today, which keep their meaning), else a subcommand from the table with its
// switches and operands, each value checked against its kind. Only then do
// the start-up steps run, so help, version and every usage error leave the
// machine as they found it.
#include "app/command_line.h"

#include <algorithm>
#include <cstdio>

#include "app/commands.h"
#include "app/launcher.h"
#include "index/transcript/commit_messages.h"
#include "platform/claude_tool.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

#ifndef VELLUMARK_VERSION
#error "the build defines VELLUMARK_VERSION"
#endif

namespace vellumark {

namespace {

// The name that opens usage errors and the --version line.
constexpr std::string_view kProgram = "vellumark";

// Thrown by the readers below and caught only in run_command_line, where `why` becomes the
// one-line message printed before the usage.
struct UsageFault {
  std::string why;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  // An empty text is not all digits, so a count switch given "" is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// YYYY, YYYY-MM or YYYY-MM-DD: the prefixes of a timestamp that the search
// filter compares, so a day given as the end takes in the whole day.
bool is_date(std::string_view text) {
  // Length picks the form: 4 for YYYY, 7 for YYYY-MM, 10 for YYYY-MM-DD. Any other length is
  // refused before a character is read.
  if (text.size() != 4 && text.size() != 7 && text.size() != 10) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Positions 4 and 7 must be '-' and every other position a digit; in a 7-character text,
    // position 7 lies past the end.
    if (i == 4 || i == 7 ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  if (text.size() >= 7) {
    // The month must be 1 to 12, so "2024-13" fails. The day below is held to 1..31 without regard
    // to the month.
    int month = (text[5] - '0') * 10 + (text[6] - '0');
    if (month < 1 || month > 12) return false;
  }
  if (text.size() == 10) {
    int day = (text[8] - '0') * 10 + (text[9] - '0');
    if (day < 1 || day > 31) return false;
  }
  return true;
}

// The form help shows: {"output", 'o', "FILE"} gives "--output FILE", and a flag gives just
// "--name".
std::string switch_label(const Switch& sw) {
  std::string label = "--" + std::string(sw.name);
  if (!sw.value.empty()) label.append(" ").append(sw.value);
  return label;
}

// Returns quietly when `value` fits the switch's kind and throws UsageFault otherwise.
void check_value(const Switch& sw, const std::string& value) {
  std::string name = "--" + std::string(sw.name);
  switch (sw.kind) {
    case ValueKind::text:
      if (value.empty()) throw UsageFault{name + " needs a value (" + std::string(sw.value) + ")"};
      return;
    case ValueKind::count:
      // Nine digits are plenty and cannot overflow a 32-bit int.
      if (!all_digits(value) || value.size() > 9 || std::stoul(value) == 0) {
        // Leading zeros pass, so "007" counts as 7, while "0" and "000" are refused as zero.
        throw UsageFault{name + " must be a whole number from 1, not '" + value + "'"};
      }
      return;
    case ValueKind::date:
      if (!is_date(value)) throw UsageFault{name + " must be a date as YYYY-MM-DD, not '" + value + "'"};
      return;
  }
}

// Matches the one-letter form when `letter` is nonzero, else the long name. Returns null when the
// subcommand has no such switch.
const Switch* find_switch(const Subcommand& command, std::string_view name, char letter) {
  for (const Switch& sw : command.switches) {
    if (letter ? sw.letter == letter : sw.name == name) return &sw;
  }
  return nullptr;
}

bool asks_for_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // A "--help" after "--" is an operand, so the scan stops at the first "--".
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The subcommand's arguments (after its name) read against its table entry.
Arguments read_arguments(const Subcommand& command, const std::vector<std::string>& args) {
  Arguments out;
  // Turns true at the first "--"; from then on every argument is an operand, even one beginning
  // with '-'.
  bool operands_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and any text not beginning with '-' are operands.
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    const Switch* sw;
    std::optional<std::string> attached;
    std::string given;
    // Long form: "--output=a.md" carries "a.md" after the first '=', while a bare "--output" takes
    // its value from the next argument.
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      size_t equals = body.find('=');
      if (equals != std::string_view::npos) attached = std::string(body.substr(equals + 1));
      given = "--" + std::string(body.substr(0, equals));
      sw = find_switch(command, body.substr(0, equals), 0);
    } else {
      // Short form: whatever follows the letter is its attached value, so "-oa.md" is -o with
      // "a.md".
      if (arg.size() > 2) attached = arg.substr(2);
      sw = find_switch(command, {}, arg[1]);
      // Used only in the unknown-switch message, which then shows the whole argument, e.g.
      // "unknown switch -xyz".
      given = sw ? arg.substr(0, 2) : arg;
    }
    if (!sw) {
      std::string why = "unknown switch " + given;
      // For a subcommand that takes words, the message adds how to pass a word beginning with '-'.
      if (command.operand_kind == OperandKind::words) why += " (words that begin with '-' go after '--')";
      throw UsageFault{why};
    }
    std::string value;
    // A flag refuses an attached value. A value switch takes its attached value, else the next
    // argument even when that begins with '-', else it fails.
    if (sw->value.empty()) {
      if (attached) throw UsageFault{"--" + std::string(sw->name) + " takes no value"};
    } else if (attached) {
      value = *attached;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageFault{"--" + std::string(sw->name) + " needs a value (" + std::string(sw->value) + ")"};
    }
    // Flags are stored with an empty value; Arguments::has finds them by name.
    if (!sw->value.empty()) check_value(*sw, value);
    out.switches.emplace_back(std::string(sw->name), std::move(value));
  }
  // Operand counts are checked only after every switch is read, so a bad switch is reported before
  // a missing operand.
  if (out.operands.size() < command.min_operands) throw UsageFault{std::string(command.missing_operands)};
  if (out.operands.size() > command.max_operands) {
    // Names the first operand beyond the limit: with max 1 and operands a b c, the error names
    // 'b'.
    throw UsageFault{"unexpected argument '" + out.operands[command.max_operands] + "'"};
  }
  return out;
}

const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& command : subcommands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Prints "<where>: <why>", a blank line, then the usage, all to standard error; 2 is the
// usage-error status.
int usage_error(std::string_view where, const std::string& why, const std::string& usage) {
  std::fprintf(stderr, "%.*s: %s\n\n%s", static_cast<int>(where.size()), where.data(), why.c_str(), usage.c_str());
  return 2;
}

// The steps every run that goes past the command line takes first.
bool start_up() {
  // Order matters here: a cache-folder failure stops the run with its reason, before the claude
  // path or the commit pattern are set.
  set_process_limits();
  fix_settings();
  if (std::string why; !create_cache_dir(&why)) {
    std::fprintf(stderr, "vellumark: the cache folder %s\n", why.c_str());
    return false;
  }
  CLAUDE_BIN = find_claude();
  build_git_commit_re();
  return true;
}

// Wraps `text` into lines of at most `width` columns, each after `indent`.
std::string wrap(std::string_view text, size_t indent, size_t width) {
  // Greedy wrap at single spaces. With indent 2 and width 10, "alpha beta gamma" gives three
  // lines, since 2+5+1+4=12 passes 10. A word longer than the width stands alone, over it.
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  // An empty text yields an empty string, not a blank line.
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// Two columns: a label, and help wrapped beside it.
std::string two_columns(const std::vector<std::pair<std::string, std::string_view>>& rows) {
  size_t column = 0;
  for (const auto& [label, help] : rows) column = std::max(column, label.size());
  // The help column starts 4 past the longest label, capped at 28; labels of 10 and 15 give 19.
  column = std::min<size_t>(column + 4, 28);
  std::string out;
  for (const auto& [label, help] : rows) {
    std::string wrapped = wrap(help, column, 79);
    std::string head = "  " + label;
    // Only a label cut by the cap (25 or more characters) reaches the column. Its help then starts
    // on the next line, at the column.
    if (head.size() + 1 >= column) {
      out += head + "\n" + wrapped;
    } else {
      // The first wrapped line starts with `column` spaces, and the label takes the place of the
      // first head.size() of them.
      out += head + wrapped.substr(head.size());
    }
  }
  return out;
}

// Paragraphs separated by blank lines, each wrapped.
std::string paragraphs(std::string_view text) {
  std::string out;
  for (std::string_view paragraph : paragraphs_of(text)) {
    // Joins paragraphs with one blank line: this newline follows the one wrap ends each paragraph
    // with.
    if (!out.empty()) out += "\n";
    out += wrap(paragraph, 0, 79);
  }
  return out;
}

}  // namespace

// Splits at each "\n\n". "a\n\nb" gives "a" and "b"; "" gives one empty piece; a trailing "\n\n"
// adds an empty last piece, because the loop runs while start <= size.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find("\n\n", start), text.size());
    out.push_back(text.substr(start, end - start));
    // This steps past the separator; after the last piece it passes the size, and the loop ends.
    start = end + 2;
  }
  return out;
}

bool Arguments::has(std::string_view name) const {
  return std::any_of(switches.begin(), switches.end(), [&](const auto& sw) { return sw.first == name; });
}

// Scans from the back so the last occurrence wins: "-o a -o b" gives "b".
std::optional<std::string> Arguments::value(std::string_view name) const {
  for (auto it = switches.rbegin(); it != switches.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

const std::vector<Subcommand>& subcommands() {
  // Built once, on first call; its order is the order of the usage text and of lookups by name.
  static const std::vector<Subcommand> table = {
      search_command(), list_command(), pick_command(), resume_command(), export_command(), usage_command(),
  };
  return table;
}

const std::vector<Switch>& program_switches() {
  // run_command_line does not read this table; it compares literal strings, so a switch added here
  // must be matched there too.
  static const std::vector<Switch> table = {
      {"serve", 0, "", "Run the server in the foreground."},
      {"open", 0, "", "Run from the build tree: open the page in the browser as well."},
      {"help", 'h', "", "Show this help."},
      {"version", 0, "", "Show the version."},
  };
  return table;
}

std::string_view program_description() {
  return "Finds and reopens your past Claude Code sessions. Without a command, the installed program makes sure "
         "the server answers on http://127.0.0.1:4747 and opens the page in the browser; run from the build tree, "
         "it is the server itself.";
}

std::string_view version() { return VELLUMARK_VERSION; }

std::string usage_text() {
  std::string out =
      "Usage: vellumark [--serve | --open]\n"
      "       vellumark <command> [<arguments>]\n\n";
  out += paragraphs(program_description());
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const Subcommand& command : subcommands()) {
    rows.emplace_back(std::string(command.name) + " " + std::string(command.operands), command.summary);
  }
  out += "\nCommands:\n" + two_columns(rows);
  rows.clear();
  for (const Switch& sw : program_switches()) {
    rows.emplace_back((sw.letter ? std::string("-") + sw.letter + ", " : "") + switch_label(sw), sw.help);
  }
  out += "\nOptions:\n" + two_columns(rows);
  out += "\nRun 'vellumark <command> --help' for a command's switches.\n";
  return out;
}

std::string subcommand_usage(const Subcommand& command) {
  std::string head = "Usage: vellumark " + std::string(command.name);
  if (!command.operands.empty()) head.append(" ").append(command.operands);
  std::string rest;
  // Each switch is bracketed and space-separated, e.g. "[--output FILE]".
  for (const Switch& sw : command.switches) rest += (rest.empty() ? "[" : " [") + switch_label(sw) + "]";
  // The switches hang under the first operand.
  std::string wrapped = wrap(rest, head.size() + 1, 79);
  // The first line keeps one space of its indent after head. Without switches, head simply ends
  // with a newline.
  std::string out = head + (wrapped.empty() ? "\n" : wrapped.substr(head.size()));
  out.append("\n").append(paragraphs(command.description));
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const Switch& sw : command.switches) {
    // Long-only switches get four spaces where "-x, " would be, so every "--" lines up.
    std::string label = sw.letter ? std::string("-") + sw.letter + ", " : "    ";
    rows.emplace_back(label + switch_label(sw), sw.help);
  }
  // No table lists --help; asks_for_help handles it before the switches are read.
  rows.emplace_back("-h, --help", "Show this help.");
  return out + "\nSwitches:\n" + two_columns(rows);
}

int run_command_line(const std::vector<std::string>& args) {
  // Launcher path: no arguments, an empty first argument, or a switch first.
  if (args.empty() || args[0].empty() || args[0][0] == '-') {
    // --help and --version win over anything else given, even an unknown argument, because this
    // pass runs before the check below.
    for (const std::string& arg : args) {
      if (arg == "--help" || arg == "-h") {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
      }
      if (arg == "--version") {
        std::printf("%.*s %.*s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                    static_cast<int>(version().size()), version().data());
        return 0;
      }
    }
    for (const std::string& arg : args) {
      // macOS may hand an application opened from Finder a process serial
      // number argument of its own.
      if (arg == "--serve" || arg == "--open" || arg.rfind("-psn_", 0) == 0) continue;
      // A non-switch is named whole; a switch is named up to any '=', so "--port=1" reports
      // "--port".
      std::string why = arg.empty() || arg[0] != '-' ? "unexpected argument '" + arg + "'"
                                                     : "unknown switch " + arg.substr(0, arg.find('='));
      return usage_error(kProgram, why, usage_text());
    }
    // Start-up runs only once every argument has passed; its failure exits 1, apart from the usage
    // error's 2.
    if (!start_up()) return 1;
    return run_start_decision(args);
  }

  const Subcommand* command = find_subcommand(args[0]);
  if (!command) return usage_error(kProgram, "unknown command '" + args[0] + "'", usage_text());
  std::string where = std::string(kProgram) + " " + std::string(command->name);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help is checked before the switches are read, so "--help" before "--" shows help even where it
  // would be a switch's value.
  if (asks_for_help(rest)) {
    std::fputs(subcommand_usage(*command).c_str(), stdout);
    return 0;
  }
  Arguments arguments;
  // Only UsageFault is caught here; it becomes status 2 with the subcommand's own usage.
  try {
    arguments = read_arguments(*command, rest);
  } catch (const UsageFault& fault) {
    return usage_error(where, fault.why, subcommand_usage(*command));
  }
  if (!start_up()) return 1;
  return command->run(arguments);
}

}  // namespace vellumark
