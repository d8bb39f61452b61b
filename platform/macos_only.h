// The calls that exist on macOS alone, behind plain declarations; their
// definitions (macos_only.cpp) are compiled by a macOS build only. Used by
// platform/ under VELLUMARK_MACOS.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

namespace vellumark::macos {

// The running executable's path as the loader was given it (links not
// resolved), from _NSGetExecutablePath; empty when it cannot be told.
std::string executable_path();

// Sets SO_NOSIGPIPE on a socket: its failed writes give EPIPE, never SIGPIPE.
void keep_sigpipe_off(int fd);

// The modification time of a stat result (st_mtimespec).
timespec modified_time(const struct stat& st);

}  // namespace vellumark::macos
