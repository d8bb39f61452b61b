/*
 * Makes TCP descriptors, both made and accepted, that no child process inherits, and sends on them
 * without SIGPIPE. On Linux each step is a single call, with SOCK_CLOEXEC or MSG_NOSIGNAL. On
 * macOS the descriptor is made first and marked FD_CLOEXEC while hold_child_starts() is held, so
 * no child this program starts can come in between the two steps. SIGPIPE is turned off on each
 * socket when it is made, so send there needs no extra flag.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/process.h"
#include "platform/macos_only.h"
#include "platform/os.h"

namespace vellumark {

#if VELLUMARK_MACOS

// macOS hands the listener's non-blocking flag on to the accepted socket;
// it is taken off, so that a connection starts as on Linux.
int accept_connection(int listener) {
  int fd;
  {
    std::unique_lock<std::mutex> hold = hold_child_starts();
    fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (fd >= 0) {
    // Only O_NONBLOCK is cleared; every other status flag stays as accept left it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    macos::keep_sigpipe_off(fd);
  }
  return fd;
}

int stream_socket() {
  int fd;
  {
    std::unique_lock<std::mutex> hold = hold_child_starts();
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (fd >= 0) macos::keep_sigpipe_off(fd);
  return fd;
}

// Each socket from the two calls above already had SIGPIPE turned off, so the caller's flags pass
// through unchanged.
ssize_t send_without_sigpipe(int fd, const void* data, size_t size, int flags) {
  return ::send(fd, data, size, flags);
}

#else

int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int stream_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

ssize_t send_without_sigpipe(int fd, const void* data, size_t size, int flags) {
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
}

#endif

}  // namespace vellumark
