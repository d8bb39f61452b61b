// `vellumark export`: a session's conversation as Markdown, the page's export.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/commands.h"
#include "app/session_records.h"
#include "common/files.h"
#include "index/conversation/export.h"

namespace vellumark {

namespace {

// The table's operand limits of 1 and 1 guarantee operands[0] exists here.
int run_export(const Arguments& args) {
  refresh_sessions();
  // Resolves the operand as an id or id prefix; with no single match, the run exits 1 without a
  // message of its own here.
  std::optional<SessionRecord> session = one_session(args.operands[0], "export");
  if (!session) return 1;
  std::optional<std::string> markdown = conversation_markdown(session->id);
  if (!markdown) {
    std::fprintf(stderr, "vellumark export: the transcript of %s cannot be read\n", session->id.c_str());
    return 1;
  }
  // Given twice, --output takes the last value, because Arguments::value scans from the end.
  if (auto output = args.value("output")) {
    // The failed write's errno supplies the reason printed below.
    if (!replace_file(*output, *markdown, 0666)) {
      std::fprintf(stderr, "vellumark export: cannot write %s: %s\n", output->c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Without --output, the Markdown goes to standard output unchanged, with no newline added.
  std::fwrite(markdown->data(), 1, markdown->size(), stdout);
  return 0;
}

}  // namespace

// The operand limits make the command line refuse a missing or second id before run_export runs;
// OperandKind::session tells completions to offer session ids.
Subcommand export_command() {
  return Subcommand{
      .name = "export",
      .operands = "<id>",
      .summary = "Print a session's conversation as Markdown.",
      .description = "Writes the whole conversation of the session whose id is or begins with <id> as Markdown, "
                     "the same document as the page's export: prompts and replies, each tool call folded with its "
                     "input and result, and the subagent runs after.",
      .switches = {{"output", 'o', "FILE", "Write it to FILE instead of standard output."}},
      .operand_kind = OperandKind::session,
      .min_operands = 1,
      .max_operands = 1,
      .missing_operands = "give the id of the session to export",
      .run = run_export,
  };
}

}  // namespace vellumark
