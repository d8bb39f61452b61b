// The `claude` command-line tool: where it is, and the ways this system runs
// it. The tool lies outside the system; only its data directories are read.
#pragma once

#include <functional>
#include <string>

#include "common/process.h"

namespace vellumark {

// The first of: `claude` on the search path, HOME/.local/bin/claude,
// HOME/.claude/local/claude, /opt/homebrew/bin/claude,
// /usr/local/bin/claude that exists; else the bare name "claude".
std::string find_claude();

// Where find_claude looked and what to install, for a user who has no tool.
std::string claude_not_found_detail();

// `claude agents --json --all`, in the server's working directory, 15 s at
// most: a JSON array of the sessions the tool knows to be running.
ProcessResult run_agents_listing();

// `claude -p <prompt> --output-format json --no-session-persistence
// --allowedTools Read,Grep,Glob` in CACHE_DIR, 240 s at most. A prompt too
// large for one argument goes to the tool's standard input instead, which it
// reads when no prompt argument is given. `cancelled`, when set, ends the
// run early (see ProcessOptions).
ProcessResult run_one_shot(const std::string& prompt, const std::function<bool()>& cancelled = {});

}  // namespace vellumark
