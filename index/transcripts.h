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

// The subagent transcripts of the transcript at `path`.
std::vector<std::string> list_subagent_transcripts(const std::string& path);

// The file name of `path` without its last extension.
std::string session_id_of(std::string_view path);

}  // namespace vellumark
