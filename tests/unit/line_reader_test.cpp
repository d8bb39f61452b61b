#include "common/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "index/transcript/entries.h"
#include "support/test_home.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::write_file;

constexpr size_t kMB = 1 << 20;

// A line of `size` bytes that tells where it came from at both ends.
std::string marked_line(char fill, size_t size) {
  std::string line(size, fill);
  line.front() = '<';
  line.back() = '>';
  return line;
}

struct LongLinesFile {
  std::string path;
  std::vector<std::string> lines;
};

// Files whose lines stay within a thread's own buffer, outgrow it, and
// outgrow the shared buffer again after it was kept large, in an order where
// a file read after a longer one finds the shared buffer already big enough
// (its partial line must still be carried over).
std::vector<LongLinesFile> long_lines_files(const TestHome& home) {
  std::vector<std::vector<std::string>> contents = {
      {"short", marked_line('a', 300 << 10), marked_line('b', 9 * kMB), "after"},
      {marked_line('c', 5 * kMB), "", marked_line('d', 3 * kMB)},
      {"x", marked_line('e', kLongLineTurn + 1), "y"},
      {marked_line('f', 100), marked_line('g', 2 * kMB)},
  };
  std::vector<LongLinesFile> files;
  for (size_t i = 0; i < contents.size(); ++i) {
    LongLinesFile file{home.path + "/lines-" + std::to_string(i) + ".jsonl", contents[i]};
    std::string text;
    for (const std::string& line : file.lines) text += line + (i % 2 ? "\r\n" : "\n");
    write_file(file.path, text);
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  EXPECT_EQ(read_lines_from(path, 0,
                            [&](std::string_view line, uint64_t) {
                              lines.emplace_back(line);
                              return true;
                            }),
            ReadOutcome::complete);
  return lines;
}

// Two threads read every file, each in its own order, twice: the lines come
// out whole whichever buffer held them and whoever held it before.
TEST(LineReader, LongLinesAcrossFilesAndThreads) {
  TestHome home;
  std::vector<LongLinesFile> files = long_lines_files(home);
  auto read_all = [&](bool backwards) {
    for (int round = 0; round < 2; ++round) {
      for (size_t k = 0; k < files.size(); ++k) {
        const LongLinesFile& file = files[backwards ? files.size() - 1 - k : k];
        EXPECT_TRUE(lines_of(file.path) == file.lines) << file.path;
      }
    }
  };
  std::thread other(read_all, true);
  read_all(false);
  other.join();
  give_back_long_line_buffer();
  EXPECT_TRUE(lines_of(files[0].path) == files[0].lines);
}

// A JSON line longer than a thread's own buffer is parsed by the shared
// parser, within the reader's turn, and reads the same after the long lines'
// memory was given back.
TEST(LineReader, LongJsonLinesParse) {
  TestHome home;
  std::string text(kLongLineTurn + 10, 'z');
  std::string path = home.path + "/long.jsonl";
  write_file(path, "{\"type\": \"user\", \"text\": \"" + text + "\"}\n{\"type\": \"end\"}\n");
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> types;
    size_t text_size = 0;
    ReadOutcome outcome = read_entries(path, [&](simdjson::dom::object entry) {
      types.emplace_back(non_empty_text(entry.at_key("type")));
      if (std::optional<std::string_view> found = vellumark::text(entry.at_key("text"))) text_size = found->size();
    });
    EXPECT_EQ(outcome, ReadOutcome::complete);
    EXPECT_EQ(types, (std::vector<std::string>{"user", "end"}));
    EXPECT_EQ(text_size, text.size());
    give_back_long_line_memory();
  }
}

}  // namespace
}  // namespace vellumark
