#include "support/command_run.h"

#include <chrono>

#include "support/server_process.h"

namespace vellumark::testing {

CommandRun run_vellumark(const std::string& home, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, double seconds) {
  ServerProcess process(home, args, env);
  CommandRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Drained while it runs, so that a long output never fills the pipe.
  while (run.status < 0 && std::chrono::steady_clock::now() < deadline) {
    process.output();
    process.error_output();
    run.status = process.wait_for_exit(0.02);
  }
  run.out = process.output();
  run.err = process.error_output();
  return run;
}

}  // namespace vellumark::testing
