/*
 * Replaces this process with the claude tool for one session. It moves to the session's folder,
 * sets PWD to it, builds an argv with --resume and the id (plus --fork-session to fork) and calls
 * execvp; the code after the exec runs only when the exec failed.
 */
#include "app/resume_here.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/claude_tool.h"
#include "platform/settings.h"

namespace vellumark {

int resume_here(const SessionRecord& session, bool fork) {
  const std::string& folder = session.cwd.empty() ? HOME : session.cwd;
  if (chdir(folder.c_str()) != 0) {
    std::fprintf(stderr, "vellumark: cannot resume %s in its folder %s: %s\n", session.id.c_str(), folder.c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The tool, and what it starts, read the folder from PWD as a shell would
  // have left it.
  setenv("PWD", folder.c_str(), 1);

  std::vector<std::string> args = {CLAUDE_BIN, "--resume", session.id};
  if (fork) args.emplace_back("--fork-session");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Output still buffered in this process would be lost when the process image is replaced.
  std::fflush(stdout);
  std::fflush(stderr);
  execvp(argv[0], argv.data());

  int error = errno;
  std::fprintf(stderr, "vellumark: cannot run %s: %s\n", CLAUDE_BIN.c_str(), std::strerror(error));
  if (error == ENOENT) std::fprintf(stderr, "vellumark: %s\n", claude_not_found_detail().c_str());
  return error == ENOENT ? 127 : 126;
}

}  // namespace vellumark
