#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"

extern char** environ;

namespace vellumark {

std::unique_lock<std::mutex> hold_child_starts() {
  static std::mutex child_starts;
  return std::unique_lock<std::mutex>(child_starts);
}

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Close-on-exec before any child can start, so that a child started by
// another thread inherits neither end and cannot hold our pipes open.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  std::unique_lock<std::mutex> hold = hold_child_starts();
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// The spawn attributes and file actions of one start; `error` keeps the first
// failure to set them up, so the steps can be chained and checked once.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = 0;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  void check(int result) {
    if (error == 0) error = result;
  }
};

// Returns 0 with *pid set, or the errno that kept argv from starting.
int start(const std::vector<std::string>& argv, const SpawnSetup& setup,
          pid_t* pid) {
  if (setup.error != 0) return setup.error;
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::unique_lock<std::mutex> hold = hold_child_starts();
  return posix_spawnp(pid, args[0], &setup.actions, &setup.attributes,
                      args.data(), environ);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole server. Rather than ignore it process-wide, block it on this thread
// for the write and take back the one that the write raised, so the write
// just fails with EPIPE.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t sigpipe_only, previous, pending;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous);
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE);

  ssize_t written = write(fd, data, size);
  int write_error = errno;
  if (written < 0 && write_error == EPIPE && !already_pending) {
    // Taken only when pending, so the wait returns at once.
    sigpending(&pending);
    int taken;
    if (sigismember(&pending, SIGPIPE)) sigwait(&sigpipe_only, &taken);
  }

  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_error;
  return written;
}

bool transient(int error) { return error == EINTR || error == EAGAIN; }

constexpr int kCancelCheckMs = 100;

enum class Exchange { done, timed_out, cancelled };

// Feeds `input` to the child and collects both of its outputs until all
// three pipes are done with, the deadline passes or the caller cancels.
Exchange exchange(UniqueFd& in, std::string_view input, UniqueFd& out, UniqueFd& err,
                  const Deadline& deadline, const std::function<bool()>& cancelled,
                  ProcessResult& result) {
  if (in.is_open()) {
    if (input.empty()) {
      in.close();
    } else {
      // Only our end: the child's end of the pipe stays blocking.
      fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) | O_NONBLOCK);
    }
  }
  size_t fed = 0;
  char buffer[64 * 1024];

  while (in.is_open() || out.is_open() || err.is_open()) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Exchange::timed_out;
      // Rounded up, so that poll never wakes early and spins before the end.
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<decltype(left_ms)>(left_ms, INT_MAX));
    }
    if (cancelled) {
      if (cancelled()) return Exchange::cancelled;
      timeout_ms = timeout_ms < 0 ? kCancelCheckMs : std::min(timeout_ms, kCancelCheckMs);
    }

    pollfd polled[3];
    UniqueFd* owners[3];
    std::string* sinks[3];
    nfds_t count = 0;
    if (in.is_open()) {
      polled[count] = {in.fd, POLLOUT, 0};
      owners[count] = &in;
      sinks[count++] = nullptr;
    }
    if (out.is_open()) {
      polled[count] = {out.fd, POLLIN, 0};
      owners[count] = &out;
      sinks[count++] = &result.out;
    }
    if (err.is_open()) {
      polled[count] = {err.fd, POLLIN, 0};
      owners[count] = &err;
      sinks[count++] = &result.err;
    }

    if (poll(polled, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      // Cannot watch the pipes any more: let go of them, and the child
      // either ends on its own or meets the deadline while being reaped.
      return Exchange::done;
    }

    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      UniqueFd& pipe = *owners[i];
      if (sinks[i] == nullptr) {
        ssize_t n = write_without_sigpipe(pipe.fd, input.data() + fed, input.size() - fed);
        if (n > 0) fed += static_cast<size_t>(n);
        if (fed == input.size() || (n < 0 && !transient(errno))) pipe.close();
      } else {
        ssize_t n = read(pipe.fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || !transient(errno)) {
          pipe.close();
        }
      }
    }
  }
  return Exchange::done;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child to end and returns its exit status; -1 when it cannot
// be collected (someone else reaped it).
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status_of(status);
}

// Like reap, but gives up at the deadline (nullopt). A child may close its
// output and go on running, so the end of its output is not its end.
std::optional<int> reap_by(pid_t pid, const Deadline& deadline) {
  if (!deadline) return reap(pid);
  // Usually the child is already gone or goes within a moment of closing its
  // output; the pause only grows for one that stays.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return exit_status_of(status);
    if (reaped < 0 && errno != EINTR) return -1;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  ProcessResult result;
  Deadline deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  SpawnSetup setup;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
      (options.input && !make_pipe(in_read, in_write))) {
    setup.check(errno);
  }
  if (!options.cwd.empty()) {
    setup.check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()));
  }
  if (in_read.is_open()) {
    setup.check(posix_spawn_file_actions_adddup2(&setup.actions, in_read.fd, STDIN_FILENO));
  }
  setup.check(posix_spawn_file_actions_adddup2(&setup.actions, out_write.fd, STDOUT_FILENO));
  setup.check(posix_spawn_file_actions_adddup2(&setup.actions, err_write.fd, STDERR_FILENO));
  if (options.cancelled) {
    setup.check(posix_spawnattr_setpgroup(&setup.attributes, 0));
    setup.check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP));
  }

  pid_t pid = -1;
  int error = start(argv, setup, &pid);
  // The child holds its own copies; ours would keep its input and outputs
  // from ever reaching their end.
  in_read.close();
  out_write.close();
  err_write.close();
  if (error != 0) {
    // ENOTDIR: a path, or the working directory, runs through a file, so
    // there is nothing at it either.
    bool missing = error == ENOENT || error == ENOTDIR;
    result.outcome = missing ? ProcessResult::Outcome::not_found
                             : ProcessResult::Outcome::failed_to_start;
    result.start_error = error;
    return result;
  }

  std::string_view input;
  if (options.input) input = *options.input;
  std::optional<int> exit_status;
  Exchange exchanged = exchange(in_write, input, out_read, err_read, deadline, options.cancelled, result);
  if (exchanged == Exchange::cancelled) {
    kill(-pid, SIGKILL);
    reap(pid);
    result.outcome = ProcessResult::Outcome::cancelled;
    return result;
  }
  if (exchanged == Exchange::done) exit_status = reap_by(pid, deadline);
  if (!exit_status) {
    // Stop reading at once: a grandchild may hold the pipes open for good.
    kill(pid, SIGKILL);
    reap(pid);
    result.outcome = ProcessResult::Outcome::timed_out;
    return result;
  }
  result.outcome = ProcessResult::Outcome::exited;
  result.exit_status = *exit_status;
  return result;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  setup.check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID));
  setup.check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null",
                                               O_WRONLY, 0));
  setup.check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO));
  pid_t pid = -1;
  int error = start(argv, setup, &pid);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

std::string find_program(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return executable(path) ? path : std::string();
  }
  const char* search_path = std::getenv("PATH");
  std::string_view dirs = search_path ? search_path : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace vellumark
