/*
 * Finds the claude tool and runs it in two ways: a short agents listing, and a one-shot prompt
 * limited to read-only tools. Both go through run_process with a time limit. The one-shot run
 * starts again with the prompt on standard input when the argument list is too long.
 */
#include "platform/claude_tool.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace vellumark {

namespace {

// Where the tool's installers put it, besides the search path.
std::vector<std::string> usual_places() {
  return {HOME + "/.local/bin/claude", HOME + "/.claude/local/claude", "/opt/homebrew/bin/claude",
          "/usr/local/bin/claude"};
}

}  // namespace

std::string find_claude() {
  std::vector<std::string> candidates = usual_places();
  // The search-path result is tried first; when find_program gives an empty string, the check
  // below skips it.
  candidates.insert(candidates.begin(), find_program("claude"));
  for (const std::string& candidate : candidates) {
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::exists(candidate, ec)) return candidate;
  }
  // The bare name leaves the lookup to whoever runs the command.
  return "claude";
}

std::string claude_not_found_detail() {
  std::string places;
  // Each place is prefixed with ", " so that the list continues the search-path phrase.
  for (const std::string& place : usual_places()) places += ", " + place;
  return "looked on the search path (PATH)" + places +
         "; install Claude Code (npm install -g @anthropic-ai/claude-code) and start Vellumark again";
}

ProcessResult run_agents_listing() {
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(15);
  return run_process({CLAUDE_BIN, "agents", "--json", "--all"}, options);
}

ProcessResult run_one_shot(const std::string& prompt, const std::function<bool()>& cancelled) {
  const std::vector<std::string> rest = {"--output-format", "json", "--no-session-persistence",
                                         "--allowedTools", "Read,Grep,Glob"};
  ProcessOptions options;
  options.cwd = CACHE_DIR;
  options.time_limit = std::chrono::seconds(240);
  options.cancelled = cancelled;

  std::vector<std::string> argv = {CLAUDE_BIN, "-p", prompt};
  argv.insert(argv.end(), rest.begin(), rest.end());
  ProcessResult result = run_process(argv, options);
  // One argument holds at most 128 KiB on Linux, and the whole list is
  // bounded too: a large catalog does not fit, so send it on standard input.
  if (result.outcome == ProcessResult::Outcome::failed_to_start && result.start_error == E2BIG) {
    argv = {CLAUDE_BIN, "-p"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    options.input = prompt;
    result = run_process(argv, options);
  }
  return result;
}

}  // namespace vellumark
