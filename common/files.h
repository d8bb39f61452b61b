// Whole-file reads and writes.
#pragma once

#include <string>
#include <string_view>

namespace vellumark {

// Reads the file at `path` whole into `out`; false, with errno set, when it
// cannot be opened or read (a directory included).
bool read_whole_file(const std::string& path, std::string& out);

// Replaces the file at `path` in one step: the content goes to a temporary
// file in the same folder, which is then renamed over it, so a reader sees
// either the old file or the new one, never a part. False when it fails; the
// old file is then left as it was.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace vellumark
