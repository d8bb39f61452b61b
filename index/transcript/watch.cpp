#include "index/transcript/watch.h"

#include <sys/stat.h>

#include <iterator>

#include "index/transcript/listing.h"
#include "platform/file_times.h"

namespace vellumark {

namespace {

TranscriptWatch::FileTime time_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  timespec modified = modified_time(st);
  return {static_cast<int64_t>(modified.tv_sec), static_cast<int64_t>(modified.tv_nsec),
          static_cast<int64_t>(st.st_size)};
}

// A folder changed within the last seconds may change again within the same
// tick of the file system's clock, which leaves its time as it was: it is
// listed again at every look until its time is safely past.
bool is_recent(const TranscriptWatch::FileTime& time) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return time.seconds >= std::chrono::duration_cast<std::chrono::seconds>(now).count() - 2;
}

}  // namespace

bool TranscriptWatch::look(const std::string& projects_dir) {
  auto now = std::chrono::steady_clock::now();
  bool changed = false;
  bool first = !looked;
  looked = true;
  FileTime projects_now = time_of(projects_dir);
  if (projects_now != projects_time || is_recent(projects_now) || first) {
    projects_time = projects_now;
    // New folders are listed below; one gone takes its transcripts with it.
    std::unordered_map<std::string, Folder> listed;
    size_t kept = 0;
    for (std::string& dir : list_project_folders(projects_dir)) {
      auto it = folders.find(dir);
      kept += it != folders.end();
      listed.emplace(std::move(dir), it == folders.end() ? Folder{} : std::move(it->second));
    }
    if (kept != folders.size()) changed = true;
    folders = std::move(listed);
  }
  for (auto& [dir, folder] : folders) {
    FileTime dir_now = time_of(dir);
    if (dir_now == folder.time && !is_recent(dir_now)) continue;
    folder.time = dir_now;
    std::unordered_set<std::string> names;
    for (ListedTranscript& listed : list_folder_transcripts(dir)) {
      if (!folder.names.contains(listed.path) && !first) young.insert_or_assign(listed.path, Young{time_of(listed.path), now});
      names.insert(std::move(listed.path));
    }
    if (names != folder.names) changed = true;
    folder.names = std::move(names);
  }
  for (auto it = young.begin(); it != young.end();) {
    FileTime file_now = time_of(it->first);
    if (file_now != it->second.time) {
      it->second.time = file_now;
      changed = true;
    }
    it = now - it->second.seen > kYoungFor ? young.erase(it) : std::next(it);
  }
  return changed && !first;
}

}  // namespace vellumark
