// Threads that are joined when the group goes out of scope, on every way out,
// so that a throw cannot leave one running (std::jthread is not in every C++
// library yet).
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

  void join();
};

}  // namespace vellumark
