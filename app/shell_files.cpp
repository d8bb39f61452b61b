/*
 * Writes the bash, zsh and fish completion scripts and the man page from the same tables,
 * subcommands() and program_switches(), so each one follows the command line as those tables
 * define it. Switch values named DIR or FILE complete folders or files. A session operand
 * completes from the output of kSessionIds, which the shell runs at completion time. Text put
 * inside shell single quotes goes through quoted().
 */
#include "app/shell_files.h"

#include "app/command_line.h"

namespace vellumark {

namespace {

// The shell command that prints the starts of the newest sessions' ids.
constexpr std::string_view kSessionIds = "vellumark list -n 100 2>/dev/null | cut -c19-26";

// Replaces each occurrence of from, scanning left to right without overlap. With quoted(), a'b
// becomes 'a'\''b': the quote is closed, an escaped quote is added and the quote is reopened.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  return out.append(text.substr(start));
}

// `text` within single quotes, for bash, zsh and fish alike.
std::string quoted(std::string_view text) { return "'" + replaced(text, "'", "'\\''") + "'"; }

std::string long_name(const Switch& sw) { return "--" + std::string(sw.name); }

// --- bash ------------------------------------------------------------------

std::string bash_words(const std::vector<Switch>& switches) {
  // Each switch gives its long name and, when it has a letter, its short form too, all separated
  // by single spaces.
  std::string words;
  for (const Switch& sw : switches) {
    words += (words.empty() ? "" : " ") + long_name(sw);
    if (sw.letter) words += std::string(" -") + sw.letter;
  }
  return words;
}

}  // namespace

std::string bash_completion() {
  std::string commands;
  for (const Subcommand& command : subcommands()) commands += std::string(command.name) + " ";
  // The generated function takes the first word before the cursor that does not start with '-' as
  // the subcommand; with none, it offers the subcommands and the program's own switches.
  std::string out =
      "# bash completion for vellumark\n"
      "_vellumark() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command='' i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n"
      "  done\n"
      "  case $command in\n"
      "    '') COMPREPLY=($(compgen -W " +
      quoted(commands + bash_words(program_switches())) + " -- \"$cur\")) ;;\n";
  for (const Subcommand& command : subcommands()) {
    out += "    " + std::string(command.name) + ")\n      case $prev in\n";
    for (const Switch& sw : command.switches) {
      // Only switches that take a value need a case on the previous word; the return there keeps
      // the switch list from being offered for the value.
      if (sw.value.empty()) continue;
      std::string names = long_name(sw) + (sw.letter ? std::string("|-") + sw.letter : "");
      // DIR completes folders and FILE completes files; any other value gets an empty reply.
      std::string reply = sw.value == "DIR" ? "COMPREPLY=($(compgen -d -- \"$cur\"))"
                          : sw.value == "FILE" ? "COMPREPLY=($(compgen -f -- \"$cur\"))"
                                               : "COMPREPLY=()";
      out += "        " + names + ") " + reply + "; return ;;\n";
    }
    out += "      esac\n";
    std::string switches = bash_words(command.switches) + " --help -h";
    out += "      if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W " + quoted(switches) + " -- \"$cur\"))\n";
    // Session operands are offered from the id starts that the list command prints, and the
    // command runs each time the user completes.
    if (command.operand_kind == OperandKind::session) {
      out += "      else COMPREPLY=($(compgen -W \"$(" + std::string(kSessionIds) + ")\" -- \"$cur\"))\n";
    } else {
      out += "      else COMPREPLY=()\n";
    }
    out += "      fi ;;\n";
  }
  out +=
      "  esac\n"
      "}\n"
      "complete -o default -F _vellumark vellumark\n";
  return out;
}

namespace {

// --- zsh -------------------------------------------------------------------

// A zsh _arguments description, in its brackets.
std::string zsh_help(std::string_view text) {
  std::string out = "[";
  for (char c : text) {
    // Brackets and backslashes are escaped because _arguments reads the description up to the
    // closing bracket.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return quoted(out + "]");
}

std::string zsh_spec(const Switch& sw) {
  std::string value;
  if (!sw.value.empty()) {
    // A single space as the action tells _arguments that a value is needed but none can be
    // suggested.
    std::string action = sw.value == "DIR" ? "_files -/" : sw.value == "FILE" ? "_files" : " ";
    value = quoted(":" + std::string(sw.value) + ":" + action);
  }
  if (!sw.letter) return "'" + long_name(sw) + "'" + zsh_help(sw.help) + value;
  std::string both = std::string("-") + sw.letter + " " + long_name(sw);
  // A switch with a letter gives two specs through brace expansion, and the exclusion list in
  // parentheses hides both forms once either is on the line.
  return "'(" + both + ")'{-" + sw.letter + "," + long_name(sw) + "}" + zsh_help(sw.help) + value;
}

}  // namespace

std::string zsh_completion() {
  std::string out =
      "#compdef vellumark\n"
      "# zsh completion for vellumark\n"
      "_vellumark_sessions() {\n"
      "  local -a ids\n"
      "  ids=(${(f)\"$(" +
      std::string(kSessionIds) +
      ")\"})\n"
      "  compadd -a ids\n"
      "}\n"
      "_vellumark() {\n"
      "  local curcontext=$curcontext state line\n"
      "  _arguments -C \\\n";
  for (const Switch& sw : program_switches()) out += "    " + zsh_spec(sw) + " \\\n";
  out +=
      "    '1: :->command' '*:: :->argument'\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands\n"
      "      commands=(\n";
  for (const Subcommand& command : subcommands()) {
    out += "        " + quoted(std::string(command.name) + ":" + std::string(command.summary)) + "\n";
  }
  out +=
      "      )\n"
      "      _describe -t commands command commands ;;\n"
      "    argument)\n"
      "      case $words[1] in\n";
  for (const Subcommand& command : subcommands()) {
    out += "        " + std::string(command.name) + ")\n          _arguments \\\n";
    for (const Switch& sw : command.switches) out += "            " + zsh_spec(sw) + " \\\n";
    // Every subcommand also accepts --help and -h, which its switch table does not list.
    out += "            " + zsh_spec(Switch{"help", 'h', "", "Show this help."});
    if (command.operand_kind == OperandKind::session) out += " \\\n            '*:session:_vellumark_sessions'";
    if (command.operand_kind == OperandKind::words) out += " \\\n            '*:words: '";
    out += " ;;\n";
  }
  out +=
      "      esac ;;\n"
      "  esac\n"
      "}\n"
      "_vellumark \"$@\"\n";
  return out;
}

std::string fish_completion() {
  std::string out =
      "# fish completion for vellumark\n"
      "complete -c vellumark -f\n";
  for (const Switch& sw : program_switches()) {
    // Program switches and subcommand names are offered only while no subcommand has been given.
    out += "complete -c vellumark -n __fish_use_subcommand -l " + std::string(sw.name) +
           (sw.letter ? std::string(" -s ") + sw.letter : "") + " -d " + quoted(sw.help) + "\n";
  }
  for (const Subcommand& command : subcommands()) {
    std::string name(command.name);
    out += "complete -c vellumark -n __fish_use_subcommand -a " + name + " -d " + quoted(command.summary) + "\n";
    std::string when = " -n '__fish_seen_subcommand_from " + name + "'";
    for (const Switch& sw : command.switches) {
      out += "complete -c vellumark" + when + " -l " + std::string(sw.name) +
             (sw.letter ? std::string(" -s ") + sw.letter : "");
      // -x means a value is needed and files are not offered; -r -F means a value is needed and
      // files are offered.
      if (sw.value == "DIR") out += " -x -a '(__fish_complete_directories)'";
      else if (sw.value == "FILE") out += " -r -F";
      else if (!sw.value.empty()) out += " -x";
      out += " -d " + quoted(sw.help) + "\n";
    }
    if (command.operand_kind == OperandKind::session) {
      out += "complete -c vellumark" + when + " -a '(" + std::string(kSessionIds) + ")'\n";
    }
  }
  return out;
}

namespace {

// --- man -------------------------------------------------------------------

// Text for roff: backslashes and dashes written as roff does, and a line
// that would open with a request made plain.
std::string roff(std::string_view text) {
  // Backslashes are escaped first, so the backslash in each \- added next is not escaped again:
  // a-b\c becomes a\-b\ec.
  std::string out = replaced(replaced(text, "\\", "\\e"), "-", "\\-");
  // \& is a zero-width character, so a leading . or ' is no longer read as a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Paragraphs separated by blank lines, as roff paragraphs.
std::string roff_paragraphs(std::string_view text) {
  std::string out;
  for (std::string_view paragraph : paragraphs_of(text)) {
    // .PP comes only between paragraphs, since the section heading already opens the first one.
    if (!out.empty()) out += ".PP\n";
    out += roff(paragraph) + "\n";
  }
  return out;
}

std::string roff_switches(const std::vector<Switch>& switches) {
  std::string out;
  for (const Switch& sw : switches) {
    out += ".TP\n";
    // Each .TP tag line holds the letter, the long name in bold and the value in italics; the help
    // follows as the body.
    if (sw.letter) out += "\\fB\\-" + std::string(1, sw.letter) + "\\fR, ";
    out += "\\fB" + roff(long_name(sw)) + "\\fR";
    if (!sw.value.empty()) out += " \\fI" + roff(sw.value) + "\\fR";
    out += "\n" + roff(sw.help) + "\n";
  }
  return out;
}

}  // namespace

std::string man_page() {
  // The .TH date field is left empty, and the version goes in the footer.
  std::string out = ".TH VELLUMARK 1 \"\" \"vellumark " + std::string(version()) +
                    "\" \"User Commands\"\n"
                    ".SH NAME\n"
                    "vellumark \\- find and reopen past Claude Code sessions\n"
                    ".SH SYNOPSIS\n"
                    ".B vellumark\n"
                    "[\\fB\\-\\-serve\\fR | \\fB\\-\\-open\\fR]\n"
                    ".br\n"
                    ".B vellumark\n"
                    "\\fIcommand\\fR [\\fIarguments\\fR]\n"
                    ".SH DESCRIPTION\n" +
                    roff_paragraphs(program_description()) + ".SH OPTIONS\n" + roff_switches(program_switches()) +
                    ".SH COMMANDS\n";
  for (const Subcommand& command : subcommands()) {
    out += ".SS \"" + std::string(command.name) + (command.operands.empty() ? "" : " ") +
           roff(command.operands) + "\"\n";
    out += roff_paragraphs(command.description);
    out += roff_switches(command.switches);
  }
  out +=
      ".SH ENVIRONMENT\n"
      ".TP\n"
      ".B NO_COLOR\n"
      "When set and not empty, output has no colour.\n"
      ".SH FILES\n"
      ".TP\n"
      ".I ~/.claude/projects/\n"
      "The Claude Code transcripts, read and never written.\n"
      ".TP\n"
      ".I ~/.cache/vellumark/\n"
      "The digests and the search index, private to the user; deleting it costs only the time to build it again.\n"
      ".SH \"EXIT STATUS\"\n"
      "0 on success; 1 when a command fails or, for \\fBsearch\\fR, finds nothing; 2 on a usage error; "
      "130 when the picker is left without a choice.\n";
  return out;
}

}  // namespace vellumark
