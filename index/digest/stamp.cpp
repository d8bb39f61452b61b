// Stamps are taken with stat alone: a warm pass takes one for every
// transcript, and reads nothing else of those that did not change.
#include "index/digest/stamp.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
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
  if (::stat(path.c_str(), &st) != 0) return {};
  return stamp_from(st, path, may_have_subagents);
}

std::string stamp_from(const struct stat& st, const std::string& path, bool may_have_subagents) {
  if (!S_ISREG(st.st_mode)) return {};
  char text[48];  // two int64s, two colons
  char* end = std::to_chars(text, text + 20, int64_t{modified_time(st).tv_sec}).ptr;
  *end++ = ':';
  end = std::to_chars(end, end + 20, int64_t{st.st_size}).ptr;
  *end++ = ':';
  std::string stamp(text, end);
  stamp += may_have_subagents ? subagent_stamp(path) : "0:0";
  return stamp;
}

}  // namespace vellumark
