/*
 * Deletes ".<name>.<pid>.<n>.tmp" leftovers from the cache folder, once per folder in each
 * process. Each name is cut back to its pid field. The file is removed when that pid is this
 * process, or when kill(pid, 0) reports that no such process exists.
 */
#include "index/digest/stale_temporaries.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/settings.h"

namespace vellumark {

void remove_stale_temporaries() {
  static std::string cleaned;  // the cache folder last cleaned; touched by the running pass alone
  if (cleaned == CACHE_DIR) return;
  cleaned = CACHE_DIR;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(CACHE_DIR.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    std::string_view rest = name.substr(0, name.size() - 4);  // ".<name>.<pid>.<n>"
    // Example: ".a.b.123.4" loses ".4", leaving ".a.b.123", whose last field "123" is the pid.
    rest = rest.substr(0, rest.rfind('.'));
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    pid_t pid = 0;
    std::string_view digits = rest.substr(dot + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // A live process that cannot be signalled keeps its files; only ESRCH counts as gone.
    if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

}  // namespace vellumark
