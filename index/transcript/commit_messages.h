// Commit messages in shell commands. GIT_COMMIT_RE,
//   git\s+commit[^|;&]*?-m\s+(["'])(.+?)\1
// dot-all, case-sensitive, \s meaning Unicode white space, is compiled once
// (JIT) and shared read-only by every thread.
//
// The assistant commits with -m "$(cat <<'EOF' ... EOF )": the shell gives
// git the here-document's body, so that body is the message, not the text
// between the quotes (which also ends early at a quote inside the body).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// Compiles GIT_COMMIT_RE; later calls do nothing.
void build_git_commit_re();

// The message of every non-overlapping match in `command`, in order: group 2
// exactly as the command spells it, or, when group 2 is a double-quoted
// "$(cat <<WORD" (any of <<WORD, <<'WORD', <<"WORD", <<-WORD) whose
// here-document ends in `command`, that here-document's body without its
// trailing line ends (tabs opening its lines dropped for <<-), the search
// going on after the body's closing line. `command` is valid UTF-8.
std::vector<std::string> commit_messages(std::string_view command);

}  // namespace vellumark
