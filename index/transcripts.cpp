/*
 * Builds transcript paths from the projects folder layout, and gets a session's subagent folder
 * and its id from a transcript path by trimming the extension.
 */
#include "index/transcripts.h"

#include "common/files.h"

namespace vellumark {

std::vector<std::string> list_transcripts(const std::string& projects_dir) {
  std::vector<std::string> found;
  for (const std::string& folder : list_names(projects_dir)) {
    for (std::string& path : list_files(projects_dir + "/" + folder, ".jsonl")) {
      found.push_back(std::move(path));
    }
  }
  return found;
}

std::vector<std::string> list_subagent_transcripts(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The extension is cut only when the last dot falls inside the file name after its first
  // character: /p/abc.jsonl gives /p/abc/subagents, while /p/.x keeps its whole path.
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
