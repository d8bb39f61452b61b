// The present file facts of a path, as the session detail shows them beside
// each path a session wrote or edited.
#pragma once

#include <string_view>

#include "common/json.h"

namespace vellumark {

// {"exists": true, "size": bytes, "mtime": seconds since the epoch with their
// fraction (always a double)} when the status of `path` can be read,
// symbolic links followed; {"exists": false} on any failure. A relative path
// is taken from the process's working directory; nothing is expanded.
Json file_info(std::string_view path);

}  // namespace vellumark
