#include "platform/process_limits.h"

#include <sys/resource.h>

#include <climits>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vellumark {

void set_process_limits() {
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit.
    if (files.rlim_cur > OPEN_MAX) files.rlim_cur = OPEN_MAX;
#endif
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace vellumark
