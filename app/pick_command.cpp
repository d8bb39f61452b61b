// `vellumark pick`: the picker (picker.h), in a terminal only.
#include <cstdio>

#include "app/commands.h"
#include "app/picker.h"
#include "app/session_records.h"

namespace vellumark {

namespace {

// Without a terminal on both ends it fails with status 2. Otherwise the operands are joined with
// single spaces as the picker's first query, so "fix" and "bug" become "fix bug", and the status
// is pick_session's.
int run_pick(const Arguments& args) {
  if (!can_pick()) {
    std::fputs("vellumark pick: needs a terminal; 'vellumark search' and 'vellumark list' print to a pipe\n",
               stderr);
    return 2;
  }
  refresh_sessions();
  std::string words;
  for (const std::string& word : args.operands) words += (words.empty() ? "" : " ") + word;
  return pick_session(words);
}

}  // namespace

// max_operands of SIZE_MAX lets any number of words through, and no words start the picker with an
// empty query.
Subcommand pick_command() {
  return Subcommand{
      .name = "pick",
      .operands = "[words...]",
      .summary = "Pick a session as you type, and resume it.",
      .description =
          "Lists every session in this terminal and searches their full text as you type, starting from "
          "[words...]; the start of an id finds that session too. Up and Down (or Ctrl-P and Ctrl-N) move, "
          "and below the list are the selected session's best hits and prompts. Enter resumes it here, as "
          "'vellumark resume' does; Ctrl-F resumes a fork of it; Ctrl-O opens it in the page; Esc leaves, "
          "with exit status 130.",
      .switches = {},
      .operand_kind = OperandKind::words,
      .max_operands = SIZE_MAX,
      .missing_operands = "",
      .run = run_pick,
  };
}

}  // namespace vellumark
