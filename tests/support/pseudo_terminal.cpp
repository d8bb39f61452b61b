/*
 * Starts a program on a new pseudo-terminal pair and lets a test type into it and collect what it
 * prints. The constructor opens both ends, sizes the terminal, builds the child's argument and
 * environment arrays, then forks. The child makes the terminal its controlling terminal and
 * standard streams before exec. Every read goes through read_some, which appends to output;
 * wait_for and wait_for_exit poll in 50 ms slices and call reap to notice the end, then drain what
 * is left with zero-timeout reads. The destructor kills and reaps a program still running.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vellumark::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a fractional count of seconds, such as 0.5, into a deadline on the steady clock.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

PseudoTerminal::PseudoTerminal(const std::string& home, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, int rows, int columns) {
  // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  std::string name = ptsname(master_);
  // The parent keeps this slave descriptor for resize and modes to act on.
  slave_ = open(name.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ < 0) throw std::runtime_error("cannot open " + name);
  // Close-on-exec keeps both descriptors out of the program, which opens the terminal afresh by
  // name.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  resize(rows, columns);

  // Everything the child needs is made before the fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> environment;
  // HOME, TERM, LINES and COLUMNS are dropped so only the values set here apply; LINES and COLUMNS
  // are not set again, so the program takes its size from the terminal.
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("HOME=") || entry.starts_with("TERM=") || entry.starts_with("LINES=") ||
        entry.starts_with("COLUMNS=")) {
      continue;
    }
    environment.emplace_back(entry);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("TERM=xterm");
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers, env_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  for (std::string& entry : environment) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    // A new session has no controlling terminal, which lets the open and TIOCSCTTY below make this
    // terminal the controlling one.
    setsid();
    int terminal = open(name.c_str(), O_RDWR);
    if (terminal < 0) _exit(126);
    ioctl(terminal, TIOCSCTTY, 0);
    dup2(terminal, STDIN_FILENO);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    if (terminal > STDERR_FILENO) close(terminal);
    // execve does not search PATH, so argv[0] has to be a path to the executable.
    execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    // 127 when exec fails; 126 above when the terminal cannot be opened.
    _exit(127);
  }
}

PseudoTerminal::~PseudoTerminal() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PseudoTerminal::type(std::string_view keys) const {
  while (!keys.empty()) {
    ssize_t n = write(master_, keys.data(), keys.size());
    // Partial writes are continued; a failed write stops typing without a word.
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

size_t PseudoTerminal::read_some(int milliseconds) {
  pollfd polled{master_, POLLIN, 0};
  // Gives 0 both on timeout and when poll reports anything other than readable input.
  if (poll(&polled, 1, milliseconds) <= 0 || !(polled.revents & POLLIN)) return 0;
  char buffer[65536];
  ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return 0;
  output.append(buffer, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

bool PseudoTerminal::reap(bool wait) {
  if (status_ >= 0) return true;
  int raw = 0;
  if (waitpid(pid_, &raw, wait ? 0 : WNOHANG) != pid_) return false;
  // A death by signal is mapped to 128 plus the signal, so SIGKILL (9) gives 137.
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
  return true;
}

bool PseudoTerminal::wait_for(std::string_view text, size_t from, double seconds) {
  auto deadline = after(seconds);
  while (output.find(text, from) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    // The child is checked for an end only when a read brought nothing.
    if (read_some(50) == 0 && reap(false)) {
      // What it wrote before it ended may still wait to be read.
      while (read_some(0) > 0) {
      }
      return output.find(text, from) != std::string::npos;
    }
  }
  return true;
}

int PseudoTerminal::wait_for_exit(double seconds) {
  auto deadline = after(seconds);
  while (!reap(false)) {
    if (Clock::now() >= deadline) return -1;
    read_some(50);
  }
  while (read_some(0) > 0) {
  }
  return status_;
}

void PseudoTerminal::resize(int rows, int columns) const {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ioctl(slave_, TIOCSWINSZ, &size);
}

termios PseudoTerminal::modes() const {
  termios now{};
  tcgetattr(slave_, &now);
  return now;
}

}  // namespace vellumark::testing
