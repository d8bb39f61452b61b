#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>


namespace vellumark {

namespace {

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  // Without blocking, so that a FIFO cannot hold the reader in open(); then
  // only a regular file is read, and only up to its size at the open.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return false;
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  size_t unread = static_cast<size_t>(st.st_size);
  out.reserve(unread);
  char buffer[1 << 16];
  while (unread > 0) {
    ssize_t n = ::read(file.fd, buffer, std::min(sizeof buffer, unread));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    unread -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

UniqueFd create_new_file(const std::string& path, mode_t mode) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

UniqueFd create_private_file(const std::string& path) { return create_new_file(path, 0600); }

bool replace_file(const std::string& path, std::string_view content, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot in front keeps the half-written file out of every listing. A name
  // already taken (a temporary a killed process left, or an entry planted
  // there) is passed over for the next, a few times.
  std::string temporary;
  UniqueFd file;
  for (int tries = 0; tries < 8 && !file.is_open(); ++tries) {
    temporary = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)) + ".tmp";
    file = create_new_file(temporary, mode);
    if (!file.is_open() && errno != EEXIST) return false;
  }
  if (!file.is_open()) return false;
  bool written = write_all(file.fd, content);
  written = (::close(std::exchange(file.fd, -1)) == 0) && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    int failure = errno;  // the caller says why it failed
    ::unlink(temporary.c_str());
    errno = failure;
    return false;
  }
  return true;
}

std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  return names;
}

std::vector<std::string> list_files(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> found;
  for (const std::string& name : list_names(dir)) {
    if (name.ends_with(suffix)) found.push_back(dir + "/" + name);
  }
  return found;
}

}  // namespace vellumark
