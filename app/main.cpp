// The program's entry: the start-up steps, then the start decision.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/launcher.h"
#include "index/transcript/commit_messages.h"
#include "platform/claude_tool.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

int main(int argc, char** argv) {
  using namespace vellumark;
  set_process_limits();
  fix_settings();
  if (std::string why; !create_cache_dir(&why)) {
    std::fprintf(stderr, "vellumark: the cache folder %s\n", why.c_str());
    return 1;
  }
  CLAUDE_BIN = find_claude();
  build_git_commit_re();

  int status = run_start_decision(std::vector<std::string>(argv + 1, argv + argc));
  // Background threads may still be indexing: end without running
  // destructors under their feet.
  std::fflush(stdout);
  _exit(status);
}
