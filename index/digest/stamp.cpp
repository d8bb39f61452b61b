// Stamps are taken with stat alone: a warm pass takes one for every
// transcript, and reads nothing else of those that did not change.
#include "index/digest/stamp.h"

#include <sys/stat.h>

#include <charconv>
#include <vector>

#include "index/transcript/listing.h"
#include "platform/file_times.h"

namespace vellumark {

std::string subagent_stamp(const std::string& path) {
  std::vector<std::string> subagents = list_subagent_transcripts(path);
  int64_t bytes = 0;
  for (const std::string& subagent : subagents) {
    struct stat st;
    if (::stat(subagent.c_str(), &st) == 0) bytes += st.st_size;
  }
  return std::to_string(subagents.size()) + ":" + std::to_string(bytes);
}

std::string stamp_of(const std::string& path, bool may_have_subagents) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(modified_time(st).tv_sec) + ":" + std::to_string(st.st_size) + ":" +
         (may_have_subagents ? subagent_stamp(path) : "0:0");
}

int64_t stamp_mtime(std::string_view stamp) {
  int64_t seconds = 0;
  std::from_chars(stamp.data(), stamp.data() + stamp.size(), seconds);
  return seconds;
}

}  // namespace vellumark
