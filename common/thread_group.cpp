/*
 * Starts work on threads, either in a ThreadGroup or detached, and catches the std::system_error
 * thrown when the system refuses a thread. A refused run falls back to the calling thread. Every
 * refusal goes through say_no_thread, which prints its notice at most once per process.
 */
#include "common/thread_group.h"

#include <atomic>
#include <cstdio>
#include <system_error>

namespace vellumark {

namespace {

std::atomic<bool> shortage_said{false};

void say_no_thread() {
  // exchange returns the earlier value, so only the first caller, even among concurrent ones, sees
  // false and prints.
  if (shortage_said.exchange(true)) return;
  std::fprintf(stderr,
               "vellumark: the system lets this program start no more threads (a limit on the user's "
               "processes?); it goes on with fewer, more slowly\n");
}

}  // namespace

bool ThreadGroup::try_run(const std::function<void()>& work) {
  try {
    running.emplace_back(work);
    return true;
  } catch (const std::system_error&) {
    say_no_thread();
    return false;
  }
}

void ThreadGroup::run(const std::function<void()>& work) {
  if (!try_run(work)) work();
}

void ThreadGroup::join() {
  for (std::thread& thread : running) thread.join();
  // Emptying the vector after joining lets the group be reused and makes the destructor's join do
  // nothing.
  running.clear();
}

bool start_detached(const std::function<void()>& work) {
  try {
    std::thread(work).detach();
    return true;
  } catch (const std::system_error&) {
    say_no_thread();
    return false;
  }
}

}  // namespace vellumark
