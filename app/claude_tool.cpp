/*
 * Locates the `claude` executable: the search path first, then fixed install places under HOME and
 * the usual system prefixes. If none of them exists, it returns the bare name.
 */
#include "app/claude_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace vellumark {

namespace {

// Walks PATH one colon-separated entry at a time and returns the first entry joined with `name`
// that is executable and not a directory. Returns empty when PATH is unset or no entry matches.
std::string first_on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view dirs(path);
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry, as in "a::b" or a leading or trailing colon, stands for the current
    // directory, so it yields "./claude".
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    std::error_code ec;
    // The directory test keeps an executable directory of that name from being taken. Its error
    // code is ignored, so a failed test counts as not a directory.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) {
      return candidate;
    }
    // The last entry has no colon after it, so the search ends once it fails.
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string find_claude() {
  // The search-path result may be empty; the loop skips it.
  std::vector<std::string> candidates = {
      first_on_search_path("claude"),
      HOME + "/.local/bin/claude",
      HOME + "/.claude/local/claude",
      "/opt/homebrew/bin/claude",
      "/usr/local/bin/claude",
  };
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    // The fixed places are tested only for existence, and a filesystem error counts as absent.
    if (!candidate.empty() && std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "claude";
}

}  // namespace vellumark
