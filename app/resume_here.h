// Resuming a session in this terminal, as the page's resume does in a new
// window: in the session's folder (HOME when it has none), the `claude` tool
// with "--resume <id>" and, to fork, "--fork-session". This process becomes
// the tool, so the terminal is the tool's from then on.
#pragma once

#include "app/session_records.h"

namespace vellumark {

// Changes to the session's folder and replaces this process with the tool.
// Returns only when it cannot, with a message printed and the exit status:
// 1 when the folder is missing, 126 or 127 when the tool cannot be run.
int resume_here(const SessionRecord& session, bool fork);

}  // namespace vellumark
