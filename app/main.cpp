// The program's entry: the command line decides everything.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  int status = vellumark::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
  // Background threads may still be indexing: end without running
  // destructors under their feet.
  std::fflush(stdout);
  _exit(status);
}
