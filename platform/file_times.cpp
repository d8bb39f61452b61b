/*
 * A stat result's modification time, taken from the member that each system uses.
 */
#include "platform/file_times.h"

#include "platform/macos_only.h"
#include "platform/os.h"

namespace vellumark {

timespec modified_time(const struct stat& st) {
#if VELLUMARK_MACOS
  return macos::modified_time(st);
#else
  return st.st_mtim;
#endif
}

}  // namespace vellumark
