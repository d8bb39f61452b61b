// The `claude` command-line tool: where it is, and the ways this system runs
// it. The tool lies outside the system; only its data directories are read.
#pragma once

#include <string>

namespace vellumark {

// The first of: `claude` on the search path, HOME/.local/bin/claude,
// HOME/.claude/local/claude, /opt/homebrew/bin/claude,
// /usr/local/bin/claude that exists; else the bare name "claude".
std::string find_claude();

}  // namespace vellumark
