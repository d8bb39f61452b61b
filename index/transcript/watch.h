// Noticing a new session within a second or two, without passing over a
// history of thousands of sessions to find it. Adding or removing a file
// changes its folder's modification time, so a look stats the projects
// folder and each project folder (a few hundred stats, not one per
// transcript) and lists again only the folders that changed. A transcript
// seen to appear is also watched for a while (kYoungFor): a new session's
// first lines come within its first seconds, and growth does not touch its
// folder. Older transcripts that grow are left to the regular pass.
//
// Shared state: none; a watch belongs to the thread that looks with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vellumark {

inline constexpr std::chrono::seconds kYoungFor{120};

struct TranscriptWatch {
  // The first look learns the folders as they are and reports nothing.
  // Later ones: true when a transcript appeared or went since the last
  // look, or a transcript seen to appear within kYoungFor changed.
  bool look(const std::string& projects_dir);

  struct FileTime {
    int64_t seconds = -1, nanoseconds = 0, size = -1;
    bool operator==(const FileTime&) const = default;
  };
  struct Folder {
    FileTime time;
    std::unordered_set<std::string> names;
  };
  struct Young {
    FileTime time;
    std::chrono::steady_clock::time_point seen;
  };
  bool looked = false;
  FileTime projects_time;
  std::unordered_map<std::string, Folder> folders;  // by path
  std::unordered_map<std::string, Young> young;     // by path
};

}  // namespace vellumark
