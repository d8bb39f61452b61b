// Threads that are joined when the group goes out of scope, on every way out,
// so that a throw cannot leave one running (std::jthread is not in every C++
// library yet); and detached threads. Under a limit on the user's processes
// (RLIMIT_NPROC) a thread may not be had: each caller then does the work on
// fewer threads, down to the calling one, and the first such shortage is
// said once on standard error, so that a slower program is explained.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace vellumark {

struct ThreadGroup {
  std::vector<std::thread> running;

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs `work` on a thread of the group; on the calling thread, before
  // returning, when no thread can be made.
  void run(const std::function<void()>& work);

  // Runs `work` on a thread of the group; false, with nothing run, when no
  // thread can be made.
  bool try_run(const std::function<void()>& work);

  void join();
};

// Runs `work` on a detached thread of its own; false, with nothing run,
// when no thread can be made.
bool start_detached(const std::function<void()>& work);

}  // namespace vellumark
