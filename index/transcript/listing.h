// Where transcripts lie: PROJECTS_DIR/<project folder>/<id>.jsonl, with the
// session's subagent transcripts in <project folder>/<id>/subagents/*.jsonl.
// Listings are those of list_files: no names beginning with a dot, in the
// file system's order, unsorted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// Every PROJECTS_DIR/*/*.jsonl.
std::vector<std::string> list_transcripts(const std::string& projects_dir);

// The same in parts: the project folders' paths, then the transcripts of
// one folder, each with whether its folder also lists a name of its id, where
// its subagent transcripts would be: when it does not, the transcript had
// none when listed, and nothing need look for them.
struct ListedTranscript {
  std::string path;
  bool may_have_subagents = true;
};
std::vector<std::string> list_project_folders(const std::string& projects_dir);
std::vector<ListedTranscript> list_folder_transcripts(const std::string& dir);

// The subagent transcripts of the transcript at `path`.
std::vector<std::string> list_subagent_transcripts(const std::string& path);

// The file name of `path` without its last extension.
std::string session_id_of(std::string_view path);

}  // namespace vellumark
