// Child processes: run a program from an argument list (never through a
// shell), wait for it within an optional time limit, and capture what it
// writes. The environment is inherited; so is standard input, unless the
// caller gives text to feed it. Both output pipes are drained together, and
// the input is fed while they are, so a child that fills one never blocks. No
// child outlives the call as a zombie, and no descriptor of ours leaks into a
// child or outlives the call. Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// Meant for designated initializers; the empty braces let any member be left
// out without a warning.
struct ProcessOptions {
  std::string cwd{};                            // empty: the caller's own
  std::optional<std::chrono::milliseconds> time_limit{};  // none: wait forever
  std::optional<std::string> input{};           // none: inherit standard input
  // Asked about every 100 ms while the child runs; once it answers true the
  // child's whole process group is killed and reaped. Given one, the child
  // starts a process group of its own, so that what it started goes too.
  std::function<bool()> cancelled{};
};

struct ProcessResult {
  enum class Outcome {
    not_found,   // no such program, or the working directory is missing
    failed_to_start,  // found but could not be started (e.g. not executable)
    timed_out,   // killed and reaped after the time limit
    cancelled,   // killed and reaped when the caller's probe said so
    exited,      // ran to its end; see exit_status
  };
  Outcome outcome = Outcome::not_found;
  int exit_status = 0;     // a child ended by a signal reports 128 + signal;
                           // -1 when its status could not be collected
  int start_error = 0;     // errno when the program could not be started
  std::string out;         // standard output, raw bytes (partial on time-out)
  std::string err;         // standard error, raw bytes (partial on time-out)

  bool succeeded() const { return outcome == Outcome::exited && exit_status == 0; }
};

// Runs argv[0] (looked up on PATH when it holds no "/"; a relative path is
// taken from the working directory given) with argv[1..]. The time limit
// covers reading the output to its end: a grandchild that keeps the output
// open after the child ends makes the call time out, never hang.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// Starts argv as a detached child: a new session, standard input inherited,
// output to the null device. It is never waited for, so it stays a zombie
// child of the caller if it ends first; meant for a caller that exits soon
// after, leaving the child to init. Returns false (with errno set) when it
// cannot start.
bool spawn_detached(const std::vector<std::string>& argv);

// Holds off the child starts of this module while the caller makes a
// descriptor in two steps (made, then marked close-on-exec) where the system
// has no one-step form, so that no child started meanwhile inherits it. The
// one lock behind it is the module's only shared state; hold it briefly.
std::unique_lock<std::mutex> hold_child_starts();

// The path of the first executable file named `name` on the search path, or
// `name` itself when it holds a "/" and is executable; empty when none is.
std::string find_program(std::string_view name);

}  // namespace vellumark
