#include "common/text.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8Repair, MaximalSubparts) {
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"plain", "plain"},
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"a\x80\x80z", "a" + kFFFD + kFFFD + "z"},      // two stray bytes: two
      {"a\xE2\x86z", "a" + kFFFD + "z"},              // a cut three-byte sequence: one
      {"\xF0\x9F\x98", kFFFD},                        // a cut four-byte sequence at the end
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},        // an encoded surrogate
      {"\xC0\xAF", kFFFD + kFFFD},                    // an overlong form
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xFF", kFFFD},
  };
  for (const Case& c : cases) EXPECT_EQ(repair_utf8(c.bytes), c.expected);
}

TEST(DecodeText, FoldsLineEnds) {
  EXPECT_EQ(decode_text("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

TEST(CutCodePoints, CountsCodePointsNotBytes) {
  std::string text = "\xC3\xA9\xF0\x9F\x98\x80x";  // é, an emoji, x
  EXPECT_EQ(cut_code_points(text, 0), "");
  EXPECT_EQ(cut_code_points(text, 1), "\xC3\xA9");
  EXPECT_EQ(cut_code_points(text, 2), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_code_points(text, 10), text);
}

TEST(StripSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(strip_space(" \t\n\xC2\xA0\xE3\x80\x80 a b \xE2\x80\xA8\x1f"), "a b");
  EXPECT_EQ(strip_leading_space("\xE2\x80\x83x "), "x ");
  EXPECT_EQ(strip_space("   "), "");
  EXPECT_EQ(strip_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // a zero-width space is not white space
}

TEST(DecodeJsonBytes, DetectsTheEncoding) {
  using namespace std::string_literals;
  EXPECT_EQ(decode_json_bytes("{}"), "{}");
  EXPECT_EQ(decode_json_bytes("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(decode_json_bytes("\xFE\xFF\x00{\x00}"s), "{}");
  EXPECT_EQ(decode_json_bytes("{\x00}\x00"s), "{}");                  // UTF-16 LE by its zeros
  EXPECT_EQ(decode_json_bytes("\x00\x00\x00{\x00\x00\x00}"s), "{}");  // UTF-32 BE
  EXPECT_EQ(decode_json_bytes("{\x00\x00\x00}\x00\x00\x00"s), "{}");  // UTF-32 LE
  EXPECT_EQ(decode_json_bytes("\"\x00\xe9\x00\"\x00"s), "\"\xC3\xA9\"");
  EXPECT_FALSE(decode_json_bytes("\"\xff\""));
}

}  // namespace
}  // namespace vellumark
