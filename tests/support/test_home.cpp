/*
 * Makes a private HOME folder under the system temporary directory and removes it, with everything
 * in it, on destruction. The free helpers write and read whole files. The members lay out
 * transcripts, the fake `claude` and its answers inside that folder.
 */
#include "support/test_home.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellumark::testing {

namespace fs = std::filesystem;

TestHome::TestHome() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer must be writable.
  std::string pattern = (fs::temp_directory_path() / "vellumark-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TestHome::~TestHome() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, ec);
}

void write_file(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Checked after the write, so a file that could not be opened also throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened gives an empty string rather than an error.
  content << in.rdbuf();
  return content.str();
}

std::string TestHome::write_transcript(std::string_view folder, std::string_view id,
                                       const std::vector<std::string>& lines) const {
  std::string file = projects() + "/" + std::string(folder) + "/" + std::string(id) + ".jsonl";
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  write_file(file, content);
  return file;
}

void TestHome::install_fake_claude() const {
  std::string target = path + "/.local/bin/claude";
  fs::create_directories(fs::path(target).parent_path());
  fs::copy_file(std::string(FIXTURES_DIR) + "/fake_claude", target,
                fs::copy_options::overwrite_existing);
  // Executable by its owner, so the program can start the copy.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void TestHome::set_fake(std::string_view name, std::string_view content) const {
  write_file(path + "/.fake-claude/" + std::string(name), content);
}

}  // namespace vellumark::testing
