#include "platform/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/macos_only.h"
#include "platform/os.h"

namespace vellumark {

std::string HOME;
std::string PROJECTS_DIR;
std::string LIVE_DIR;
std::string CACHE_DIR;
bool PACKAGED = false;
std::string BASE_DIR;
std::string STATIC_DIR;
std::string CLAUDE_BIN = "claude";

namespace fs = std::filesystem;

namespace {

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) {
    return account->pw_dir;
  }
  return "/";
}

// The folder holding the running executable.
fs::path executable_dir() {
  std::string exe = executable_path();
  std::error_code ec;
  return exe.empty() ? fs::current_path(ec) : fs::path(exe).parent_path();
}

bool has_page(const fs::path& base) {
  std::error_code ec;
  return fs::is_regular_file(base / "static" / "index.html", ec);
}

// Takes from others what an earlier version let them read: the folder
// first, so that nothing can be added to it meanwhile, then each file of
// the user's in it. Entries are looked at, never followed.
void close_cache_dir() {
  ::chmod(CACHE_DIR.c_str(), 0700);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(CACHE_DIR.c_str()), ::closedir);
  if (!dir) return;
  uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir.get())) {
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == user && (st.st_mode & 077) != 0) {
      ::fchmodat(::dirfd(dir.get()), entry->d_name, st.st_mode & 0700, 0);
    }
  }
}

}  // namespace

std::string executable_path() {
  std::error_code ec;
#if VELLUMARK_MACOS
  std::string loader_path = macos::executable_path();
  if (loader_path.empty()) return {};
  fs::path exe = fs::canonical(loader_path, ec);
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? std::string() : exe.string();
}

void fix_settings() {
  HOME = home_directory();
  fs::path home(HOME);
  PROJECTS_DIR = (home / ".claude" / "projects").string();
  LIVE_DIR = (home / ".claude" / "sessions").string();
  CACHE_DIR = (home / ".cache" / "vellumark").string();

  // Installed, the page lies under <prefix>/share/vellumark (or a macOS
  // bundle's Resources); from the build tree it lies beside the executable.
  fs::path exe_dir = executable_dir();
  PACKAGED = false;
  BASE_DIR = exe_dir.string();
  for (const fs::path& candidate :
       {exe_dir.parent_path() / "share" / "vellumark", exe_dir.parent_path() / "Resources"}) {
    if (has_page(candidate)) {
      PACKAGED = true;
      BASE_DIR = candidate.lexically_normal().string();
      break;
    }
  }
  STATIC_DIR = (fs::path(BASE_DIR) / "static").string();
}

bool create_cache_dir(std::string* why) {
  auto refuse = [&](int error, const std::string& reason) {
    if (why) *why = CACHE_DIR + ": " + reason;
    errno = error;
    return false;
  };
  std::error_code ec;
  fs::create_directories(fs::path(CACHE_DIR).parent_path(), ec);
  if (::mkdir(CACHE_DIR.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(errno, std::string("cannot create it: ") + std::strerror(errno));
  }
  // Where others may add entries beside it (a shared ~/.cache), a folder or
  // link planted at this name would receive every digest: only a folder of
  // the user's own is used, never followed through a link.
  struct stat st;
  if (::lstat(CACHE_DIR.c_str(), &st) != 0) {
    return refuse(errno, std::string("cannot read it: ") + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return refuse(ENOTDIR, "it is a symbolic link, not a folder; remove it (the cache is made again)");
  }
  if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, "it is not a folder; remove it (the cache is made again)");
  if (st.st_uid != ::geteuid()) {
    return refuse(EPERM, "it belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
                             std::to_string(::geteuid()) + "); remove it (the cache is made again)");
  }
  if ((st.st_mode & 077) != 0) close_cache_dir();
  return true;
}

}  // namespace vellumark
