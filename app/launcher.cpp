#include "app/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/server.h"
#include "common/loopback.h"
#include "common/process.h"
#include "common/thread_group.h"
#include "common/unique_fd.h"
#include "platform/desktop.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kProbeLimit{500};
constexpr int kWaitAttempts = 40;
constexpr milliseconds kWaitPause{250};
constexpr milliseconds kBrowserDelay{600};

bool has_switch(const std::vector<std::string>& args, const char* name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

bool port_in_use() {
  UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
  if (!probe.is_open()) throw std::system_error(errno, std::generic_category(), "cannot probe the port");
  int fd = probe.fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Non-blocking, so that the connect can be given up at the limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  sockaddr_in address = loopback_address(PORT);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;

  auto deadline = Clock::now() + kProbeLimit;
  pollfd polled{fd, POLLOUT, 0};
  int ready;
  do {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    ready = poll(&polled, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;

  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

int run_launcher(const std::string& server_program, const std::string& url) {
  try {
    if (!port_in_use()) {
      if (!spawn_detached({server_program, "--serve"})) {
        std::fprintf(stderr, "vellumark: cannot start the server %s: %s\n", server_program.c_str(),
                     std::strerror(errno));
        return 1;
      }
      for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
        if (port_in_use()) break;
        std::this_thread::sleep_for(kWaitPause);
      }
    }
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "vellumark: %s\n", failure.what());
    return 1;
  }
  // A server that never came up is no reason to withhold the page: once it
  // answers, reloading reaches it.
  open_in_browser(url);
  return 0;
}

int run_start_decision(const std::vector<std::string>& args) {
  if (PACKAGED && !has_switch(args, "--serve")) return run_launcher(executable_path(), URL);

  bool open = !PACKAGED && has_switch(args, "--open");
  // Armed once the port is ours. Neither waits for the server nor checks it:
  // by then it answers, or the page is reloaded once it does. With no
  // thread to spare the browser is started at once: the port listens, so
  // its request waits for the server.
  ServeEnd end = serve([&] {
    if (open && !start_detached([] {
          std::this_thread::sleep_for(kBrowserDelay);
          open_in_browser(URL);
        })) {
      open_in_browser(URL);
    }
  });
  if (end == ServeEnd::already_served && open) open_in_browser(URL);
  return end == ServeEnd::port_unusable ? 1 : 0;
}

}  // namespace vellumark
