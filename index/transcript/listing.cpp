/*
 * Lists transcript paths from directory names alone, through list_names and list_files.
 * list_transcripts walks list_project_folders, then list_folder_transcripts for each folder. The
 * subagent folder and the session id are derived from a transcript's path by string cuts, with no
 * check that anything exists.
 */
#include "index/transcript/listing.h"

#include <unordered_set>

#include "common/files.h"

namespace vellumark {

std::vector<std::string> list_project_folders(const std::string& projects_dir) {
  std::vector<std::string> folders = list_names(projects_dir);
  for (std::string& folder : folders) folder = projects_dir + "/" + folder;
  return folders;
}

std::vector<ListedTranscript> list_folder_transcripts(const std::string& dir) {
  std::vector<ListedTranscript> found;
  std::vector<std::string> names = list_names(dir);
  // The set views the strings of `names`, which must stay unchanged while it is used. For example,
  // "abc.jsonl" is flagged may_have_subagents when "abc" is also listed.
  std::unordered_set<std::string_view> listed(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.ends_with(".jsonl")) continue;
    // 6 is the length of ".jsonl".
    std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
    found.push_back({dir + "/" + name, listed.count(stem) != 0});
  }
  return found;
}

std::vector<std::string> list_transcripts(const std::string& projects_dir) {
  std::vector<std::string> paths;
  for (const std::string& dir : list_project_folders(projects_dir)) {
    for (ListedTranscript& listed : list_folder_transcripts(dir)) paths.push_back(std::move(listed.path));
  }
  return paths;
}

std::vector<std::string> list_subagent_transcripts(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The extension is dropped only when the last dot lies in the file name and is not its first
  // character: "p/x.jsonl" gives "p/x", while "p/.x" and "a.b/c" stay whole.
  std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                         ? path.substr(0, dot)
                         : path;
  return list_files(stem + "/subagents", ".jsonl");
}

std::string session_id_of(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // For example, "d/abc.jsonl" gives "abc", and ".hidden" stays whole because its dot is at 0.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace vellumark
