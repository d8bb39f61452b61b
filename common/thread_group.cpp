#include "common/thread_group.h"

#include <system_error>

namespace vellumark {

void ThreadGroup::run(const std::function<void()>& work) {
  try {
    running.emplace_back(work);
  } catch (const std::system_error&) {
    work();
  }
}

void ThreadGroup::join() {
  for (std::thread& thread : running) thread.join();
  running.clear();
}

}  // namespace vellumark
