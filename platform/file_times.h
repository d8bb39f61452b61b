// A file's modification time from its stat result, under the member name
// that the system gives it.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace vellumark {

timespec modified_time(const struct stat& st);

}  // namespace vellumark
