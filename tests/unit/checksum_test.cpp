/*
 * Tests the checked-file format: checked_text puts the given fields and a checksum of the lines
 * into a one-line JSON header above them, and checked_lines returns the lines only when that
 * header has the expected fields and a checksum matching what follows, else no lines at all.
 */
#include "common/checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumark {
namespace {

constexpr std::string_view kFields = R"("format": "test", "version": 1)";

TEST(CheckedFileTest, ReadsBackWhatItWrote) {
  for (std::string_view lines : {"", "one", "one\ntwo\n", "\n\n"}) {
    std::string text = checked_text(kFields, lines);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              R"({"format": "test", "version": 1, "checksum": ")" + checksum_text(lines) + "\"}");
    EXPECT_EQ(checked_lines(text, kFields), lines);
  }
}

TEST(CheckedFileTest, RefusesAnyOtherFile) {
  std::string text = checked_text(kFields, "first line\nsecond line");
  struct Case {
    const char* name;
    std::string text;
    std::string_view fields;
  };
  const Case cases[] = {
      {"another version", text, R"("format": "test", "version": 2)"},
      {"a line changed", std::string(text).replace(text.size() - 4, 1, "X"), kFields},
      {"cut short", text.substr(0, text.size() - 3), kFields},
      {"a line added", text + "\nthird line", kFields},
      {"no lines at all", text.substr(0, text.find('\n')), kFields},
      {"empty", "", kFields},
      {"lines without a header", "first line\nsecond line", kFields},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_lines(c.text, c.fields), std::nullopt) << c.name;
}

}  // namespace
}  // namespace vellumark
