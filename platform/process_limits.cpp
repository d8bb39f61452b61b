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
  // glibc raises its mapping threshold to the largest block freed, so after
  // one long transcript line the buffers of every later one come from the
  // heap, and a pass that follows another holds both passes' peaks. A fixed
  // threshold gives such blocks back as soon as they are freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace vellumark
