#include "index/transcripts.h"

#include <dirent.h>

#include <memory>

namespace vellumark {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Calls on_entry(name) for each entry of `dir` whose name does not begin
// with a dot. A folder that cannot be opened has no entries.
template <typename Fn>
void for_each_entry(const std::string& dir, Fn on_entry) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return;
  while (const dirent* entry = ::readdir(handle.get())) {
    if (entry->d_name[0] != '.') on_entry(std::string_view(entry->d_name));
  }
}

}  // namespace

std::vector<std::string> list_files(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> found;
  for_each_entry(dir, [&](std::string_view name) {
    if (ends_with(name, suffix)) found.push_back(dir + "/" + std::string(name));
  });
  return found;
}

std::vector<std::string> list_transcripts(const std::string& projects_dir) {
  std::vector<std::string> found;
  for_each_entry(projects_dir, [&](std::string_view folder) {
    for (std::string& path : list_files(projects_dir + "/" + std::string(folder), ".jsonl")) {
      found.push_back(std::move(path));
    }
  });
  return found;
}

std::vector<std::string> list_subagent_transcripts(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                         ? path.substr(0, dot)
                         : path;
  return list_files(stem + "/subagents", ".jsonl");
}

std::string session_id_of(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace vellumark
