// Compiled on macOS only: these names do not exist on Linux. Kept to a few
// lines so that what the Linux check build cannot compile stays small.
#include "platform/macos_only.h"

#include <mach-o/dyld.h>
#include <sys/socket.h>

#include <cstdint>

namespace vellumark::macos {

std::string executable_path() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string loader_path(size, '\0');
  if (_NSGetExecutablePath(loader_path.data(), &size) != 0) return {};
  return loader_path.c_str();
}

void keep_sigpipe_off(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

timespec modified_time(const struct stat& st) { return st.st_mtimespec; }

}  // namespace vellumark::macos
