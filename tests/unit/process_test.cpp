/*
 * Tests run_process and spawn_detached by starting real programs, mostly through /bin/sh, and
 * checking what comes back in ProcessResult: how an exit or a signal is reported, the raw bytes of
 * each stream, how a start failure is classified, and how time limits and cancellation end a
 * child. Other tests look at the process from outside through /proc: that no descriptor is left
 * open or leaked to children, and that a detached child leads its own session. The local helpers
 * wrap the shell, count descriptors and probe whether a pid still exists. Each run that could hang
 * carries the kGuard limit.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_home.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = ProcessResult::Outcome;
using testing::TestHome;

// Every test that could hang on a fault runs under this, so a fault fails
// the test instead of stalling the suite.
constexpr std::chrono::milliseconds kGuard = 120s;
// Long enough that a loaded machine still starts the child well inside it.
constexpr std::chrono::milliseconds kShortLimit = 1500ms;
// Far below the 30 seconds that the children sleep, far above any start-up.
constexpr auto kPromptly = 20s;

// A limit is filled in only when the caller gave none, so tests that pass kShortLimit or 100ms
// keep theirs.
ProcessResult run_shell(const std::string& script, ProcessOptions options = {}) {
  if (!options.time_limit) options.time_limit = kGuard;
  return run_process({"/bin/sh", "-c", script}, options);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Permissions are set after writing so a script can be made runnable with owner_all, or left
// read-write only to provoke EACCES.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The directory iterator holds one descriptor of its own while it lists, but it does so on every
// call, so two counts compare alike.
int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Pipes that this process hands to every child it starts, ours or not.
int inherited_pipe_count() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= STDERR_FILENO) continue;
    // A descriptor that closes between listing and fcntl gives flags < 0, and a failed readlink
    // gives an empty target; neither one is counted.
    int flags = fcntl(fd, F_GETFD);
    std::error_code ignored;
    std::string target = fs::read_symlink(entry.path(), ignored).string();
    if (flags >= 0 && !(flags & FD_CLOEXEC) && target.rfind("pipe:", 0) == 0) ++count;
  }
  return count;
}

// Signal 0 only probes existence, and a zombie still answers it, so ESRCH means the pid was also
// reaped.
bool process_gone(pid_t pid) {
  errno = 0;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

class ProcessTest : public ::testing::Test {
 protected:
  TestHome home_;
  fs::path dir_ = home_.path;
};

struct ExitCase {
  const char* script;
  int exit_status;
};

TEST_F(ProcessTest, ReportsExitStatusAndSignalAsStatus) {
  const ExitCase cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult result = run_shell(c.script);
    // A death by signal still counts as exited, with the status 128 plus the signal number, as a
    // shell reports it.
    EXPECT_EQ(result.outcome, Outcome::exited);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.succeeded(), c.exit_status == 0);
  }
}

TEST_F(ProcessTest, CapturesBothStreamsApartAsRawBytes) {
  // NUL, 0xff and CR LF show that output is neither cut at a NUL nor translated; the expected
  // string is built with an explicit length of 7 because it holds a NUL.
  ProcessResult result = run_shell("printf 'out\\000\\377\\r\\n'; printf 'err' >&2; exit 1");
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, std::string("out\0\xff\r\n", 7));
  EXPECT_EQ(result.err, "err");
}

TEST_F(ProcessTest, LooksBareNamesUpOnThePath) {
  ProcessResult result = run_process({"echo", "a b", "c"}, {.time_limit = kGuard});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "a b c\n");
}

// Each stream gets more than a pipe holds, and stderr fills first: a reader
// that drains one stream at a time never sees the end.
TEST_F(ProcessTest, DrainsMegabytesOnBothStreamsAtOnce) {
  // 3 MiB per stream is far more than a pipe buffers; stderr is written by a background job so
  // both streams fill together.
  constexpr int kSize = 3 * 1024 * 1024;
  std::string size = std::to_string(kSize);
  ProcessResult result = run_shell(
      "head -c " + size + " /dev/zero | tr '\\000' e >&2 & "
      "head -c " + size + " /dev/zero | tr '\\000' o; wait");
  ASSERT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.out, std::string(kSize, 'o'));
  EXPECT_EQ(result.err, std::string(kSize, 'e'));
}

// cat writes back while we still feed it: feeding first and reading after
// would block both sides once the pipes fill.
TEST_F(ProcessTest, FeedsMegabytesOfInputWhileReading) {
  std::string input;
  // Numbered lines make the content differ along its length, so reordered or dropped chunks would
  // show; == is used so a failure does not print megabytes.
  for (int i = 0; input.size() < 5 * 1024 * 1024; ++i) input += std::to_string(i) + '\n';
  ProcessResult result = run_process({"cat"}, {.time_limit = kGuard, .input = input});
  ASSERT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.out.size(), input.size());
  EXPECT_TRUE(result.out == input);
}

TEST_F(ProcessTest, EmptyInputIsAnImmediateEnd) {
  // An empty input closes the child's stdin at once, so wc sees the end and prints 0; with no
  // input at all the parent's stdin is inherited instead.
  ProcessResult result = run_process({"wc", "-c"}, {.time_limit = kGuard, .input = ""});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "0\n");
}

// The child leaves without reading: the write fails with EPIPE, which must
// neither end this process nor leave SIGPIPE blocked or pending behind.
TEST_F(ProcessTest, ChildThatIgnoresItsInputEndsCleanly) {
  // 8 MiB cannot fit in the pipe, so the write is still going on when the shell exits.
  std::string input(8 * 1024 * 1024, 'x');
  ProcessResult result = run_shell("exit 4", {.input = input});
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_status, 4);

  // The mask and the pending set are read in the same thread that made the call, after it
  // returned.
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(ProcessTest, InheritsStandardInputWhenNoneIsGiven) {
  // stdin is swapped for a pipe holding 11 bytes with its write end already closed, so cat reaches
  // the end after them; the saved stdin is put back before any assertion.
  int saved_stdin = dup(STDIN_FILENO);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "from parent", 11), 11);
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);

  ProcessResult result = run_process({"cat"}, {.time_limit = kGuard});

  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "from parent");
}

TEST_F(ProcessTest, RunsInTheGivenWorkingDirectory) {
  // pwd -P resolves links, so it is compared with the canonical path, which may differ from dir_
  // itself.
  ProcessResult result = run_shell("pwd -P", {.cwd = dir_.string()});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, fs::canonical(dir_).string() + "\n");

  write_file(dir_ / "here.sh", "#!/bin/sh\necho relative\n", fs::perms::owner_all);
  // A relative program path is resolved against the given working directory, not the test's own.
  result = run_process({"./here.sh"}, {.cwd = dir_.string(), .time_limit = kGuard});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "relative\n");
}

struct StartFailureCase {
  const char* name;
  std::vector<std::string> argv;
  std::string cwd;
  Outcome outcome;
  int start_error;
};

TEST_F(ProcessTest, TellsMissingFromUnstartable) {
  write_file(dir_ / "plain.sh", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir_ / "file", "", fs::perms::owner_read | fs::perms::owner_write);
  std::string dir = dir_.string();
  const StartFailureCase cases[] = {
      {"bare name not on the path", {"vellumark-no-such-program"}, "", Outcome::not_found, ENOENT},
      {"path to nothing", {dir + "/missing"}, "", Outcome::not_found, ENOENT},
      {"path through a file", {dir + "/file/x"}, "", Outcome::not_found, ENOTDIR},
      {"missing working directory", {"true"}, dir + "/gone", Outcome::not_found, ENOENT},
      {"working directory is a file", {"true"}, dir + "/file", Outcome::not_found, ENOTDIR},
      {"file without execute permission", {dir + "/plain.sh"}, "", Outcome::failed_to_start, EACCES},
      {"directory as program", {dir}, "", Outcome::failed_to_start, EACCES},
      {"argument longer than the system takes", {"true", std::string(256 * 1024, 'x')}, "",
       Outcome::failed_to_start, E2BIG},
      {"no program at all", {}, "", Outcome::failed_to_start, EINVAL},
  };
  for (const StartFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ENOENT and ENOTDIR, whether from the program path or the working directory, give not_found;
    // every other start error gives failed_to_start.
    ProcessResult result = run_process(c.argv, {.cwd = c.cwd, .time_limit = kGuard});
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.start_error, c.start_error);
    EXPECT_FALSE(result.succeeded());
  }
}

// Each child prints its pid, then the pid of a grandchild if it leaves one.
// The child must be killed and reaped promptly after the limit, however
// long the grandchild holds the output.
TEST_F(ProcessTest, TimeLimitKillsAndReapsTheChild) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"child that sleeps", "echo $$; exec sleep 30"},
      {"child that closes its output and sleeps", "echo $$; exec >&- 2>&- sleep 30"},
      {"child that keeps writing", "echo $$; while :; do echo x; done"},
      {"child that sleeps beside a grandchild holding the output",
       "sleep 30 & echo $$ $!; exec sleep 30"},
      {"child that ends, leaving a grandchild holding the output", "sleep 30 & echo $$ $!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    ProcessResult result = run_shell(c.script, {.time_limit = kShortLimit});
    auto took = std::chrono::steady_clock::now() - started;

    // Each script keeps stdout open a different way: by sleeping, by closing it, by flooding it,
    // or through a grandchild that outlives the child.
    EXPECT_EQ(result.outcome, Outcome::timed_out);
    EXPECT_LT(took, kPromptly);
    std::istringstream pids(result.out);
    pid_t child = 0, grandchild = 0;
    ASSERT_TRUE(pids >> child) << result.out;
    // Only the child is run_process's to end, so the test kills any grandchild itself.
    if (pids >> grandchild) kill(grandchild, SIGKILL);  // not ours to end; tidy up
    EXPECT_TRUE(process_gone(child));
    int status;
    // ECHILD shows that run_process already reaped the child, so no zombie of ours is left behind.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// Ended or a zombie waiting for init: either way it runs no more.
bool process_ended(pid_t pid) {
  // A missing /proc entry reads as empty; the state letter sits two characters after the last ')',
  // because the name inside the parentheses may hold spaces or ')'.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST_F(ProcessTest, CancellingEndsTheChildAndWhatItStarted) {
  const fs::path pids = dir_ / "pids";
  // The probe turns true only once the pids file is non-empty, so cancellation always comes after
  // the grandchild exists.
  const std::string script = "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait";
  auto started = std::chrono::steady_clock::now();
  auto pids_written = [&] {
    std::error_code missing;
    return fs::file_size(pids, missing) > 0 && !missing;
  };
  ProcessResult result = run_shell(script, {.cancelled = pids_written});
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.outcome, Outcome::cancelled);
  EXPECT_LT(took, kPromptly);
  std::istringstream written(read_file(pids));
  pid_t child = 0, grandchild = 0;
  ASSERT_TRUE(written >> child >> grandchild);
  EXPECT_TRUE(process_gone(child));
  auto until = std::chrono::steady_clock::now() + kPromptly;
  while (!process_ended(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(grandchild));
}

TEST_F(ProcessTest, AProbeThatNeverCancelsChangesNothing) {
  // A probe that is called but always answers false must leave the outcome, the status and the
  // output as if none were given.
  ProcessResult result = run_shell("echo out; exit 3", {.cancelled = [] { return false; }});
  EXPECT_EQ(result.outcome, Outcome::exited);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out\n");
}

TEST_F(ProcessTest, ChildWithinItsLimitEndsNormally) {
  ProcessResult result = run_shell("echo done", {.time_limit = 60s});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.out, "done\n");
}

TEST_F(ProcessTest, LeavesNoDescriptorOpenOrInherited) {
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "lists descriptors through /proc";
  int before = open_descriptor_count();
  // Each call takes a different path through run_process: plain output, fed input, a broken pipe,
  // a program not found, a bad working directory and a time limit, and each must leave the count
  // where it began.
  run_shell("echo out; echo err >&2");
  run_shell("cat", {.input = "text"});
  run_shell("exit 1", {.input = std::string(1024 * 1024, 'x')});
  run_process({"vellumark-no-such-program"});
  run_process({"true"}, {.cwd = (dir_ / "gone").string()});
  run_shell("exec sleep 30", {.time_limit = 100ms});
  EXPECT_EQ(open_descriptor_count(), before);

  // The child sees its three pipes, and no other pipe of ours.
  ProcessResult result = run_process({"ls", "-l", "/proc/self/fd"},
                                     {.time_limit = kGuard, .input = "x"});
  ASSERT_TRUE(result.succeeded());
  int pipes = 0;
  for (size_t at = result.out.find("-> pipe:"); at != std::string::npos;
       at = result.out.find("-> pipe:", at + 1)) {
    ++pipes;
  }
  // The child's own stdin, stdout and stderr are the three; inherited_pipe_count adds the pipes
  // this process already hands every child, so any further pipe was leaked by run_process.
  EXPECT_EQ(pipes, 3 + inherited_pipe_count()) << result.out;
}

// Many request threads at once: each gets its own child's output, and no
// child holds another's pipes open.
TEST_F(ProcessTest, ServesManyThreadsAtOnce) {
  // Each thread keeps its own mismatch counter, so no counter is shared across threads.
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(round);
        // With sh -c, the argument after the script becomes $0, so each child echoes its own label
        // to stderr; the 100000-byte prefix takes each thread's own letter, so mixed output would
        // show.
        ProcessResult result = run_process(
            {"sh", "-c", "cat; echo \"$0\" >&2", text},
            {.time_limit = kGuard, .input = std::string(100000, char('a' + t)) + text});
        if (!result.succeeded() || result.err != text + "\n" ||
            result.out != std::string(100000, char('a' + t)) + text) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Field 4 is the parent, field 6 the session; the name before them may hold
// spaces, so they are counted from its closing parenthesis.
std::vector<std::string> stat_fields_after_name(const std::string& stat) {
  // Skipping ") " leaves the state at index 0, the parent at 1 and the session at 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

TEST_F(ProcessTest, DetachedChildLeadsItsOwnSessionWithOutputDiscarded) {
  if (!fs::is_directory("/proc/self/fd")) GTEST_SKIP() << "reads the child's state from /proc";
  fs::path report = dir_ / "report";
  // The script records where its fds 1 and 2 point before it writes the noise, and writes to a
  // .part file then renames it, so the poll below never reads a half-written report.
  std::string script =
      "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); "
      "{ cat /proc/self/stat; echo \"$out\"; echo \"$err\"; } > \"$0.part\"; "
      "echo noise; echo noise >&2; mv \"$0.part\" \"$0\"";
  ASSERT_TRUE(spawn_detached({"sh", "-c", script, report.string()}));

  auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  std::istringstream lines(read_file(report));
  std::string stat, out_target, err_target;
  std::getline(lines, stat);
  std::getline(lines, out_target);
  std::getline(lines, err_target);
  std::vector<std::string> fields = stat_fields_after_name(stat);
  ASSERT_GE(fields.size(), 4u) << stat;
  pid_t shell = std::stoi(fields[1]);  // cat's parent: the detached child
  pid_t session = std::stoi(fields[3]);
  // A session id equal to the shell's own pid means the shell leads a new session, apart from the
  // test's.
  EXPECT_EQ(session, shell);
  EXPECT_NE(session, getsid(0));
  EXPECT_EQ(out_target, "/dev/null");
  EXPECT_EQ(err_target, "/dev/null");
}

TEST_F(ProcessTest, DetachedChildThatCannotStartSetsErrno) {
  errno = 0;
  // A failed exec comes back to the caller as false, with errno set to the cause.
  EXPECT_FALSE(spawn_detached({(dir_ / "missing").string()}));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vellumark
