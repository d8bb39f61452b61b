#include "platform/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

bool create_cache_dir() {
  std::error_code ec;
  fs::create_directories(CACHE_DIR, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  if (!fs::is_directory(CACHE_DIR, ec)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace vellumark
