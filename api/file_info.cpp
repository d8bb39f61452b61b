#include "api/file_info.h"

#include <sys/stat.h>

#include <string>

#include "platform/file_times.h"

namespace vellumark {

Json file_info(std::string_view path) {
  struct stat st;
  // A path holding a NUL byte names no file: passed on, it would name a
  // shorter path instead.
  std::string name(path);
  if (name.find('\0') != std::string::npos || ::stat(name.c_str(), &st) != 0) {
    return Json(JsonObject{{"exists", Json(false)}});
  }
  timespec modified = modified_time(st);
  double mtime = static_cast<double>(modified.tv_sec) + static_cast<double>(modified.tv_nsec) * 1e-9;
  return Json(JsonObject{
      {"exists", Json(true)},
      {"size", Json(static_cast<int64_t>(st.st_size))},
      {"mtime", Json(mtime)},
  });
}

}  // namespace vellumark
