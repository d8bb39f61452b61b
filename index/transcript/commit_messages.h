// Commit messages in shell commands. GIT_COMMIT_RE,
//   git\s+commit[^|;&]*?-m\s+(["'])(.+?)\1
// dot-all, case-sensitive, \s meaning Unicode white space, is compiled once
// (JIT) and shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// Compiles GIT_COMMIT_RE; later calls do nothing.
void build_git_commit_re();

// The message (group 2) of every non-overlapping match in `command`, in
// order, exactly as the command spells it. `command` is valid UTF-8.
std::vector<std::string> commit_messages(std::string_view command);

}  // namespace vellumark
