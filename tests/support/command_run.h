// The real `vellumark` run once as a command, with HOME set to a test's
// folder: its exit status and everything it printed.
#pragma once

#include <string>
#include <vector>

namespace vellumark::testing {

struct CommandRun {
  int status = -1;  // 128 + signal when a signal ended it; -1 when it outran the limit and was killed
  std::string out, err;
};

// Runs the executable with `args` and the extra environment `env`
// ("NAME=value"), reading its output as it comes, for at most `seconds`.
CommandRun run_vellumark(const std::string& home, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, double seconds = 60);

}  // namespace vellumark::testing
