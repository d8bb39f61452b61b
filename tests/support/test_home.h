// A temporary HOME for a test, with helpers to lay out transcripts, and the
// fake `claude` tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

struct TestHome {
  std::string path;  // removed with everything in it when the test ends

  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  std::string projects() const { return path + "/.claude/projects"; }
  std::string cache() const { return path + "/.cache/vellumark"; }

  // Writes HOME/.claude/projects/<folder>/<id>.jsonl from whole lines (each
  // gets a line feed) and returns its path.
  std::string write_transcript(std::string_view folder, std::string_view id,
                               const std::vector<std::string>& lines) const;

  // Installs the fake `claude` as HOME/.local/bin/claude, where a WorldGuard
  // points CLAUDE_BIN.
  void install_fake_claude() const;

  // Sets one of the fake's answers: HOME/.fake-claude/<name>.
  void set_fake(std::string_view name, std::string_view content) const;
};

// Writes `content` to `path`, creating its folders.
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

}  // namespace vellumark::testing
