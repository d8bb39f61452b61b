// `vellumark resume`: the session an id or the start of one names, resumed in
// this terminal (resume_here.h); words, or a start that several ids share,
// open the picker on them when there is a terminal to pick in.
#include <cstdio>

#include "app/commands.h"
#include "app/picker.h"
#include "app/resume_here.h"
#include "app/session_records.h"

namespace vellumark {

namespace {

int run_resume(const Arguments& args) {
  refresh_sessions();
  bool fork = args.has("fork");
  const std::vector<std::string>& given = args.operands;
  if (given.size() == 1) {
    std::vector<SessionRecord> found = sessions_by_id(given[0]);
    if (found.size() == 1) return resume_here(found[0], fork);
  }
  std::string words;
  for (const std::string& word : given) words += (words.empty() ? "" : " ") + word;
  if (can_pick()) return pick_session(words, fork);
  if (given.size() == 1) {
    // Says why: no id begins so, or several do.
    one_session(given[0], "resume");
  } else {
    std::fprintf(stderr,
                 "vellumark resume: '%s' is not an id; words pick a session only in a terminal "
                 "('vellumark search' finds its id)\n",
                 words.c_str());
  }
  return 1;
}

}  // namespace

Subcommand resume_command() {
  return Subcommand{
      .name = "resume",
      .operands = "<id | words...>",
      .summary = "Resume a session in this terminal.",
      .description = "Resumes the session whose id is or begins with <id> right here: changes to the folder it ran "
                     "in and runs 'claude --resume <id>' in place of this program. A folder that no longer exists "
                     "is an error, and nothing runs. Words, or the start of several sessions' ids, open the picker "
                     "on them ('vellumark pick') when this is a terminal.",
      .switches = {{"fork", 'f', "", "Resume a fork of it ('claude --resume <id> --fork-session')."}},
      .operand_kind = OperandKind::session,
      .min_operands = 1,
      .max_operands = SIZE_MAX,
      .missing_operands = "give the id of the session to resume, or words to pick it by",
      .run = run_resume,
  };
}

}  // namespace vellumark
