// Whole-file reads and writes, and folder listings.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace vellumark {

// Reads the regular file at `path` whole, up to the size it had when opened,
// into `out`; false, with errno set, when it cannot be opened or read, or is
// no regular file (EISDIR for a directory, EINVAL for a FIFO or a device).
bool read_whole_file(const std::string& path, std::string& out);

// Creates the file at `path` for writing, readable and writable by the user
// alone (0600). Nothing may stand at `path` yet, not even a symbolic link, so
// an entry planted there is never written through. Closed (errno set) when
// it cannot be created.
UniqueFd create_private_file(const std::string& path);

// Replaces the file at `path` in one step: the content goes to a new
// temporary file in the same folder, created as create_private_file creates
// one but with `mode` (less the umask), which is then renamed over it, so a
// reader sees either the old file or the new one, never a part. The cache's
// files keep the default, the user's alone; a file the user names for the
// program to write takes 0666, as any tool's output does. False when it
// fails, errno saying why; the old file is then left as it was.
bool replace_file(const std::string& path, std::string_view content, mode_t mode = 0600);

// The names of the entries of `dir` that do not begin with a dot, in the
// file system's order, unsorted. A folder that cannot be opened has none.
std::vector<std::string> list_names(const std::string& dir);

// The entries of list_names(dir) whose names end in `suffix`, as paths.
std::vector<std::string> list_files(const std::string& dir, std::string_view suffix);

}  // namespace vellumark
