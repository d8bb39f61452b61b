// The start decision and launcher mode, run as the real executable: from the
// build tree (unpackaged), from an installed layout made in a scratch folder
// and from the Debian package (packaged). A fake browser opener, first on
// the search path, records each URL that it is asked to open together with
// the other children that its caller had at that moment, which shows whether
// a launcher started a server child.
#include "app/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process.h"
#include "platform/settings.h"
#include "support/scoped_env.h"
#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::http_get;
using testing::connect_to_server;
using testing::port_open;
using testing::ScopedEnv;
using testing::read_file;
using testing::TestHome;
using testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr const char* kUrl = "http://127.0.0.1:4747";
// Every run that could hang on a fault runs under this, so that a fault fails
// the test instead of stalling the suite.
constexpr auto kGuard = 120s;

struct BrowserCall {
  std::string url;
  std::string caller_children;  // "(vellumark)" for each server child

  bool operator==(const BrowserCall&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const BrowserCall& call) {
    return out << "{" << call.url << ", children \"" << call.caller_children << "\"}";
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 127.0.0.1:4747 held by the test, until the scope ends. Listening, it
// answers probes; only bound, it refuses them. Either way no server can have
// it: a bound socket keeps the server's own bind out only once its
// address-reuse option is off again.
struct HeldPort {
  int fd;

  explicit HeldPort(bool listening) : fd(testing::hold_port(listening)) {
    int off = 0;
    if (fd < 0 ||
        (!listening && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)) {
      throw std::runtime_error(std::string("cannot hold the port: ") + std::strerror(errno));
    }
  }
  ~HeldPort() { close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
};

std::vector<std::string> cmdline_of(int pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::istringstream parts(raw);
  for (std::string arg; std::getline(parts, arg, '\0');) args.push_back(arg);
  return args;
}

int session_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  int parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return session;
}

std::string descriptor_target(int pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
}

// The running processes whose program lies under `folder`. One that has
// ended but is not yet reaped has no program any more and is left out.
std::vector<int> programs_under(const std::string& folder) {
  std::string prefix = fs::canonical(folder).string() + "/";
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    std::string program = fs::read_symlink(it->path() / "exe", link_error);
    if (!link_error && program.rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The server children that a test's launchers left running are its own to
// end; the next test needs the port.
void stop_programs_under(const std::string& folder) {
  auto deadline = Clock::now() + 20s;
  for (std::vector<int> pids; !(pids = programs_under(folder)).empty() && Clock::now() < deadline;) {
    for (int pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

class LauncherTest : public ::testing::Test {
 protected:
  struct Run {
    ProcessResult result;
    double seconds;
  };

  LauncherTest() {
    // Lists the caller's children from their status lines: "pid (name)
    // state ppid ...".
    std::string opener = "#!/bin/sh\n"
                         "children=\n"
                         "for stat in /proc/[0-9]*/stat; do\n"
                         "  read -r pid name state ppid rest 2>/dev/null <\"$stat\" || continue\n"
                         "  if [ \"$ppid\" = \"$PPID\" ] && [ \"$pid\" != \"$$\" ]; then\n"
                         "    children=\"$children$name\"\n"
                         "  fi\n"
                         "done\n"
                         "printf '%s\\t%s\\n' \"$*\" \"$children\" >>'" +
                         browser_log + "'\n";
    write_file(fake_bin + "/xdg-open", opener);
    fs::permissions(fake_bin + "/xdg-open", fs::perms::owner_all);
  }
  ~LauncherTest() override { stop_programs_under(home.path); }

  // Lays out an installed program under `prefix`: the built executable in
  // bin/ and the built page in share/vellumark/static/.
  std::string install_copy() const {
    fs::path built(VELLUMARK_EXE);
    std::string program = prefix + "/bin/vellumark";
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/share/vellumark/static");
    fs::copy_file(built, program);
    fs::copy_file(built.parent_path() / "static" / "index.html",
                  prefix + "/share/vellumark/static/index.html");
    return program;
  }

  // Runs `program` with HOME in the test's folder and the fake opener first
  // on its search path, to its end.
  Run run(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "HOME=" + home.path, "PATH=" + search_path(), program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = Clock::now();
    ProcessResult result = run_process(argv, {.time_limit = kGuard});
    return {result, seconds_since(start)};
  }

  std::string search_path() const { return fake_bin + ":" + std::getenv("PATH"); }

  std::vector<BrowserCall> browser_calls() const {
    std::vector<BrowserCall> calls;
    std::istringstream lines(read_file(browser_log));
    for (std::string line; std::getline(lines, line);) {
      size_t tab = line.find('\t');
      calls.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return calls;
  }

  TestHome home;
  std::string fake_bin = home.path + "/fake-bin";
  std::string browser_log = home.path + "/browser.log";
  std::string prefix = home.path + "/installed";
};

TEST_F(LauncherTest, FirstLaunchStartsADetachedServerAndLaterLaunchesReuseIt) {
  std::string program = install_copy();

  Run first = run(program, {});
  EXPECT_TRUE(first.result.succeeded()) << first.result.err;
  EXPECT_EQ(first.result.out, "");  // the banner went to the child's null device
  EXPECT_TRUE(port_open());  // the launcher waited for it
  EXPECT_LT(first.seconds, 40 * 0.25);  // and stopped waiting once it answered
  EXPECT_EQ(browser_calls(), (std::vector<BrowserCall>{{kUrl, "(vellumark)"}}));

  std::vector<int> servers = programs_under(prefix);
  ASSERT_EQ(servers.size(), 1u);
  int server = servers[0];
  EXPECT_EQ(cmdline_of(server),
            (std::vector<std::string>{fs::canonical(program).string(), "--serve"}));
  EXPECT_EQ(session_of(server), server);  // a session of its own
  EXPECT_EQ(descriptor_target(server, 1), "/dev/null");
  EXPECT_EQ(descriptor_target(server, 2), "/dev/null");
  // It runs as the installed program: the page comes from share/vellumark.
  testing::HttpReply page = http_get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(prefix + "/share/vellumark/static/index.html"));

  // Installed, "--open" alone is launcher mode too.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--open"}}) {
    Run again = run(program, args);
    EXPECT_TRUE(again.result.succeeded()) << again.result.err;
  }
  EXPECT_EQ(browser_calls(),
            (std::vector<BrowserCall>{{kUrl, "(vellumark)"}, {kUrl, ""}, {kUrl, ""}}));
  EXPECT_EQ(programs_under(prefix), std::vector<int>{server});
  EXPECT_EQ(http_get("/api/status").status, 200);
}

TEST_F(LauncherTest, AnotherProgramOnThePortGetsOneSilentProbeAndTheBrowser) {
  HeldPort holder(/*listening=*/true);
  Run launch = run(install_copy(), {});
  EXPECT_TRUE(launch.result.succeeded()) << launch.result.err;
  EXPECT_EQ(browser_calls(), (std::vector<BrowserCall>{{kUrl, ""}}));
  EXPECT_TRUE(programs_under(prefix).empty());

  // The launcher has ended, so its probe waits in the queue, closed.
  fcntl(holder.fd, F_SETFL, O_NONBLOCK);
  int probe = accept(holder.fd, nullptr, nullptr);
  ASSERT_GE(probe, 0) << std::strerror(errno);
  char byte;
  EXPECT_EQ(recv(probe, &byte, 1, 0), 0) << "the probe sent something";
  close(probe);
  int another = accept(holder.fd, nullptr, nullptr);
  EXPECT_LT(another, 0) << "more than one probe";
  if (another >= 0) close(another);
}

TEST_F(LauncherTest, ServerThatNeverComesUpIsWaitedForAndTheBrowserOpensAnyway) {
  // Only bound: every probe is refused, and the server child cannot bind.
  HeldPort holder(/*listening=*/false);
  Run launch = run(install_copy(), {});
  EXPECT_TRUE(launch.result.succeeded()) << launch.result.err;
  EXPECT_EQ(launch.result.err, "");
  EXPECT_GE(launch.seconds, 40 * 0.25);
  // One child was started; it has ended, unreaped by the launcher.
  EXPECT_EQ(browser_calls(), (std::vector<BrowserCall>{{kUrl, "(vellumark)"}}));
  EXPECT_FALSE(port_open());
}

TEST_F(LauncherTest, SwitchesChooseTheModeWhileAnotherProgramHoldsThePort) {
  // Every server then ends at once, saying so, without its banner or a
  // browser, and every launcher finds the port answered and starts no child.
  HeldPort holder(/*listening=*/true);
  ASSERT_EQ(listen(holder.fd, 64), 0);  // room in its queue for every probe below
  std::string installed = install_copy();
  struct Case {
    bool packaged;
    std::vector<std::string> args;
    bool serves;
    bool opens;
  };
  const Case cases[] = {
      {false, {}, true, false},
      {false, {"--serve"}, true, false},
      {false, {"--open"}, true, true},
      {false, {"--serve", "--open"}, true, true},
      {true, {"--serve"}, true, false},
      {true, {"--serve", "--open"}, true, false},
      {true, {"--open", "--serve"}, true, false},
      {true, {}, false, true},
      {true, {"--open"}, false, true},
  };
  for (const Case& c : cases) {
    std::string shown = c.packaged ? "installed" : "build tree";
    for (const std::string& arg : c.args) shown += " [" + arg + "]";
    SCOPED_TRACE(shown);
    fs::remove(browser_log);

    Run launch = run(c.packaged ? installed : std::string(VELLUMARK_EXE), c.args);
    EXPECT_EQ(launch.result.succeeded(), !c.serves) << launch.result.err;
    EXPECT_EQ(launch.result.out, "");
    if (c.serves) {
      EXPECT_NE(launch.result.err.find("taken by another program"), std::string::npos);
    }
    std::vector<BrowserCall> expected_calls;
    if (c.opens && !c.serves) expected_calls.push_back({kUrl, ""});
    EXPECT_EQ(browser_calls(), expected_calls);
  }
  // A switch counts only as an argument equal to it; anything else is a
  // usage error that neither serves nor opens the browser.
  const std::vector<std::string> refused[] = {
      {"other", "--serve", "--open"}, {"--OPEN"}, {"--open=1"}, {"--opener"},
      {"--Serve"}, {"--serve=1"}, {" --serve"}, {"--open", "other", "--serve"},
  };
  for (bool packaged : {false, true}) {
    for (const std::vector<std::string>& args : refused) {
      std::string shown = packaged ? "installed" : "build tree";
      for (const std::string& arg : args) shown += " [" + arg + "]";
      SCOPED_TRACE(shown);
      fs::remove(browser_log);
      Run launch = run(packaged ? installed : std::string(VELLUMARK_EXE), args);
      EXPECT_EQ(launch.result.exit_status, 2);
      EXPECT_EQ(launch.result.out, "");
      EXPECT_EQ(launch.result.err.rfind("vellumark: ", 0), 0u) << launch.result.err;
      EXPECT_TRUE(browser_calls().empty());
    }
  }
  EXPECT_TRUE(programs_under(prefix).empty());
}

TEST_F(LauncherTest, LauncherThatCannotStartItsServerFailsWithoutABrowser) {
  ScopedEnv path("PATH", search_path());
  ::testing::internal::CaptureStderr();
  int status = run_launcher(home.path + "/missing/vellumark", URL);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("cannot start the server"), std::string::npos) << err;
  EXPECT_TRUE(browser_calls().empty());
}

TEST(PortInUse, TrueOnlyForAConnectionEstablishedInTime) {
  EXPECT_FALSE(port_in_use());
  {
    HeldPort bound(/*listening=*/false);
    EXPECT_FALSE(port_in_use());
  }
  {
    HeldPort listening(/*listening=*/true);
    EXPECT_TRUE(port_in_use());
  }
  // A listener whose queue is full leaves a connect hanging: the probe gives
  // up at its limit.
  HeldPort full(/*listening=*/true);
  ASSERT_EQ(listen(full.fd, 0), 0);  // a queue of one
  int queued = connect_to_server();
  ASSERT_GE(queued, 0);
  auto start = Clock::now();
  EXPECT_FALSE(port_in_use());
  double waited = seconds_since(start);
  EXPECT_GE(waited, 0.45);
  EXPECT_LT(waited, 10.0);
  close(queued);
}

TEST_F(LauncherTest, DebianPackageInstallsAWorkingLauncher) {
  for (const char* tool : {"cpack", "dpkg-deb"}) {
    if (run_process({tool, "--version"}).outcome == ProcessResult::Outcome::not_found) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  fs::path build_dir = fs::path(VELLUMARK_EXE).parent_path();
  std::string packages = home.path + "/packages";
  ProcessResult pack =
      run_process({"cpack", "-G", "DEB", "--config", (build_dir / "CPackConfig.cmake").string(),
                   "-B", packages},
                  {.cwd = home.path, .time_limit = 300s});
  ASSERT_TRUE(pack.succeeded()) << pack.out << pack.err;
  std::vector<std::string> debs;
  for (const auto& entry : fs::directory_iterator(packages)) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  }
  ASSERT_EQ(debs.size(), 1u);

  ProcessResult fields = run_process({"dpkg-deb", "-f", debs[0], "Package", "Depends"});
  EXPECT_NE(fields.out.find("Package: vellumark\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libsimdjson"), std::string::npos) << fields.out;

  ASSERT_TRUE(run_process({"dpkg-deb", "-x", debs[0], prefix}).succeeded());
  std::string desktop_entry = read_file(prefix + "/usr/share/applications/vellumark.desktop");
  EXPECT_NE(desktop_entry.find("\nExec=vellumark\n"), std::string::npos) << desktop_entry;
  EXPECT_NE(desktop_entry.find("\nIcon=vellumark\n"), std::string::npos) << desktop_entry;
  EXPECT_TRUE(fs::is_regular_file(prefix + "/usr/share/icons/hicolor/scalable/apps/vellumark.svg"));

  Run launch = run(prefix + "/usr/bin/vellumark", {});
  EXPECT_TRUE(launch.result.succeeded()) << launch.result.err;
  EXPECT_EQ(browser_calls(), (std::vector<BrowserCall>{{kUrl, "(vellumark)"}}));
  testing::HttpReply page = http_get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, read_file(prefix + "/usr/share/vellumark/static/index.html"));
  EXPECT_EQ(http_get("/api/status").status, 200);
}

}  // namespace
}  // namespace vellumark
