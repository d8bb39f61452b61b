// `vellumark resume`: the session an id or the start of one names, resumed in
// this terminal (resume_here.h).
#include "app/commands.h"
#include "app/resume_here.h"
#include "app/session_records.h"

namespace vellumark {

namespace {

int run_resume(const Arguments& args) {
  refresh_sessions();
  std::optional<SessionRecord> session = one_session(args.operands[0], "resume");
  if (!session) return 1;
  return resume_here(*session, args.has("fork"));
}

}  // namespace

Subcommand resume_command() {
  return Subcommand{
      .name = "resume",
      .operands = "<id>",
      .summary = "Resume a session in this terminal.",
      .description = "Resumes the session whose id is or begins with <id> right here: changes to the folder it ran "
                     "in and runs 'claude --resume <id>' in place of this program. A folder that no longer exists "
                     "is an error, and nothing runs.",
      .switches = {{"fork", 'f', "", "Resume a fork of it ('claude --resume <id> --fork-session')."}},
      .operand_kind = OperandKind::session,
      .min_operands = 1,
      .max_operands = 1,
      .missing_operands = "give the id of the session to resume",
      .run = run_resume,
  };
}

}  // namespace vellumark
