// The program's entry: the start-up steps, then server mode.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/claude_tool.h"
#include "app/server.h"
#include "app/settings.h"
#include "index/commit_messages.h"

int main() {
  using namespace vellumark;
  fix_settings();
  if (!create_cache_dir()) {
    std::fprintf(stderr, "vellumark: cannot create %s: %s\n", CACHE_DIR.c_str(), std::strerror(errno));
    return 1;
  }
  CLAUDE_BIN = find_claude();
  build_git_commit_re();

  serve();
  // Background threads may still be indexing: end without running
  // destructors under their feet.
  std::fflush(stdout);
  _exit(0);
}
