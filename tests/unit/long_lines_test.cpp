// Lines too long to read whole: the cut each makes, and what the digest and
// the conversation make of a transcript holding one.
#include "index/transcript/long_lines.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "index/conversation/conversation.h"
#include "index/digest/parser.h"
#include "index/transcript/entries.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::write_file;

// `text` with each "<N>" replaced by the note for N bytes left out, as it
// stands inside a JSON string (its line feeds escaped, the rest as it is).
std::string with_notes(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t open = text.find('<', at), close = text.find('>', open);
    if (open == std::string::npos || close == std::string::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    for (char c : cut_note(std::stoull(text.substr(open + 1, close - open - 1)))) out += c == '\n' ? "\\n" : std::string(1, c);
    at = close + 1;
  }
  return out;
}

std::string cut_in_pieces(const std::string& line, CutLimits limits, size_t piece) {
  LineCut cut;
  cut.limits = limits;
  for (size_t at = 0; at < line.size(); at += piece) feed_line_cut(cut, std::string_view(line).substr(at, piece));
  return std::string(end_line_cut(cut));
}

// Whether `text` reads as a transcript line's object does.
bool parses(const std::string& text) {
  simdjson::padded_string padded(text);
  LineParser parser;
  simdjson::dom::object object;
  return parse_line_object(parser, std::string_view(padded.data(), padded.size()), object);
}

TEST(LineCut, CutsStringsAndKeepsTheStructure) {
  const CutLimits small{.keep = 8, .short_keep = 4, .budget = 1000, .bound = 2000};
  struct Case {
    const char* name;
    std::string line;
    std::string expected;  // "<N>": the note for N bytes left out
    CutLimits limits;
    bool valid = true;     // whether what comes out parses
  } cases[] = {
      {"structure and short strings as they are", R"({"a":[1,-2.5e3,1e400,true,null],"b":"xyz","c":{}})",
       R"({"a":[1,-2.5e3,1e400,true,null],"b":"xyz","c":{}})", small},
      {"white space outside strings dropped, inside kept", "{ \"a\" :\t[ 1 , 2 ] , \"b\" : \"x  y\" }",
       R"({"a":[1,2],"b":"x  y"})", small},
      {"a long string keeps its start", R"({"t":"abcdefghijkl","u":"v"})", R"({"t":"abcdefgh<4>","u":"v"})", small},
      {"a string of exactly the kept length is whole", R"({"t":"abcdefgh"})", R"({"t":"abcdefgh"})", small},
      {"a long key is cut as a value is", R"({"abcdefghij":1})", R"({"abcdefgh<2>":1})", small},
      {"an escape is not split at the cut", R"({"t":"ab\ncdefghijkl"})", R"({"t":"ab<12>"})",
       {.keep = 13, .short_keep = 4, .budget = 1000, .bound = 2000}},
      {"an escape that fits is kept", R"({"t":"\n\"abcdefghijklmnop"})", R"({"t":"\n\"abcdefghijkl<4>"})",
       {.keep = 16, .short_keep = 4, .budget = 1000, .bound = 2000}},
      {"an escaped quote in the part left out", R"({"t":"abcdefghij\"k\\","u":1})", R"({"t":"abcdefgh<7>","u":1})",
       small},
      {"a surrogate pair is kept whole", R"({"t":"a\ud83d\ude00bc"})", R"({"t":"a\ud83d\ude00<2>"})",
       {.keep = 13, .short_keep = 4, .budget = 1000, .bound = 2000}},
      {"or left out whole", R"({"t":"a\ud83d\ude00bc"})", R"({"t":"a<14>"})",
       {.keep = 12, .short_keep = 4, .budget = 1000, .bound = 2000}},
      {"a UTF-8 sequence is not split", "{\"t\":\"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}",
       "{\"t\":\"a\xc3\xa9<7>\"}", {.keep = 5, .short_keep = 4, .budget = 1000, .bound = 2000}},
      {"nested arrays and objects", R"({"a":[{"b":"0123456789"},["0123456789",[]]],"c":{"d":{"e":"0123456789"}}})",
       R"({"a":[{"b":"01234567<2>"},["01234567<2>",[]]],"c":{"d":{"e":"01234567<2>"}}})", small},
      {"past the budget strings keep less", R"({"a":"0123456789","b":"0123456789"})",
       R"({"a":"01234567<2>","b":"0123<6>"})", {.keep = 8, .short_keep = 4, .budget = 10, .bound = 2000}},
      {"past the bound an object is ended at a comma, the note its last member", R"({"a":"x","b":"y","c":"z"})",
       std::string(R"({"a":"x",")") + "\u2026" + R"(":"<17>"})",
       {.keep = 8, .short_keep = 4, .budget = 4, .bound = 8}},
      {"a line cut off at the file's end stays unfinished", R"({"a":[1,2],"t":"abcdefghijkl)",
       R"({"a":[1,2],"t":"abcdefgh)", small, false},
      {"a line that is not JSON stays so", "not json at all", "not json at all", small, false},
      {"nor becomes JSON", "[1 2]", "[1 2]", small, false},
      {"a word longer than any number comes out empty", std::string(5000, '7'), "", small, false},
      {"so does nesting deeper than any reader takes", std::string(2000, '['), "", small, false},
  };
  for (const Case& c : cases) {
    std::string whole = cut_in_pieces(c.line, c.limits, c.line.size());
    EXPECT_EQ(whole, with_notes(c.expected)) << c.name;
    EXPECT_EQ(parses(whole), c.valid) << c.name << ": " << whole;
    for (size_t piece : {1, 2, 5}) EXPECT_EQ(cut_in_pieces(c.line, c.limits, piece), whole) << c.name << " in pieces of " << piece;
  }
}

// An array past the bound keeps its first items, ends with the note, and the
// members after it are left out with the rest of the line.
TEST(LineCut, AnArrayPastTheBound) {
  std::string items = "[";
  for (int i = 0; i < 400; ++i) items += (i ? "," : "") + std::to_string(i);
  std::string line = R"({"a":)" + items + R"(],"timestamp":"T"})";
  std::string made = cut_in_pieces(line, {.keep = 8, .short_keep = 4, .budget = 1000, .bound = 100}, 7);
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  ASSERT_EQ(parser.parse(made).get(root), simdjson::SUCCESS) << made;
  simdjson::dom::array kept = root["a"].get_array();
  ASSERT_GT(kept.size(), 2u);
  EXPECT_EQ(int64_t(kept.at(0)), 0);
  std::string_view note = kept.at(kept.size() - 1).get_string();
  size_t left_out = line.size() - line.find("," + std::to_string(kept.size() - 1) + ",");
  EXPECT_EQ(note, cut_note(left_out));
  EXPECT_LT(made.size(), 200u);
}

// Lowers the cap for one test, so that its fixtures stay small.
struct LineCapFor {
  explicit LineCapFor(size_t bytes) { set_line_cap(bytes); }
  ~LineCapFor() { set_line_cap(kLineCap); }
};

// Lines under the cap come whole; a line at the cap or past it comes cut,
// whether its end is in the first read or megabytes later, at its own
// offset, with the lines after it whole.
TEST(LongLines, TheReaderCutsLinesAtTheCap) {
  LineCapFor cap(4096);
  TestHome home;
  std::string huge(3 << 20, 'h'), long_text(5000, 'l'), short_text(100, 's');
  std::vector<std::string> lines = {R"({"a":")" + short_text + R"("})", R"({"b":")" + huge + R"("})",
                                    R"({"c":")" + long_text + R"("})", "{\"d\":1}", R"({"e":")" + huge + R"("})"};
  std::string path = home.path + "/t.jsonl";
  write_file(path, lines[0] + "\n" + lines[1] + "\r\n" + lines[2] + "\r" + lines[3] + "\n" + lines[4]);
  std::vector<std::string> read;
  std::vector<uint64_t> offsets;
  ASSERT_EQ(read_transcript_lines(path, 0,
                                  [&](std::string_view line, uint64_t offset) {
                                    read.emplace_back(line);
                                    offsets.push_back(offset);
                                    return true;
                                  }),
            ReadOutcome::complete);
  size_t keep = cut_limits(4096).keep;
  std::vector<std::string> expected = {lines[0], R"({"b":")" + huge.substr(0, keep) + "<" + std::to_string(huge.size() - keep) + ">\"}",
                                       R"({"c":")" + long_text.substr(0, keep) + "<" + std::to_string(long_text.size() - keep) + ">\"}",
                                       lines[3], R"({"e":")" + huge.substr(0, keep) + "<" + std::to_string(huge.size() - keep) + ">\"}"};
  ASSERT_EQ(read.size(), expected.size());
  uint64_t at = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i], with_notes(expected[i])) << i;
    EXPECT_EQ(offsets[i], at) << i;
    at += lines[i].size() + (i == 1 ? 2 : 1);
  }
}

// A transcript with a line far past the cap: the digest has what the line
// says besides its long texts, the members after them included, and the
// conversation shows the start of each long text with the note of the cut.
TEST(LongLines, TheDigestAndTheConversationOfACutLine) {
  LineCapFor cap(64 << 10);
  TestHome home;
  using namespace testing;
  // No escapes in the long texts: what is kept of them is counted in the
  // line's bytes, and the table above holds the cuts at escapes.
  std::string image(1 << 20, 'A'), log(700 << 10, 'x');
  for (size_t at = 100; at < log.size(); at += 100) log[at] = ' ';
  auto stamped = [](std::string line, const char* t) { return line.substr(0, line.size() - 1) + R"(, "timestamp": ")" + t + "\"}"; };
  std::string call_input = R"({"file_path": "/r/big.txt", "content": )" + json_text(log) + "}";
  std::string path = home.write_transcript(
      "p", "s1",
      {stamped(prompt_line("fix the totals", R"("cwd": "/r")"), "2026-01-01T00:00:00Z"),
       stamped(user_line(R"([{"type": "text", "text": "look at this"}, {"type": "image", "source": {"type": "base64", "data": ")" +
                             image + R"("}}])"),
               "2026-01-01T00:01:00Z"),
       stamped(assistant_line("[" + tool_use_block("Write", call_input) + "]"), "2026-01-01T00:02:00Z"),
       stamped(user_line("[" + tool_result_block(log) + "]"), "2026-01-01T00:03:00Z"),
       stamped(reply_line("done"), "2026-01-01T00:04:00Z")});
  std::optional<Json> digest = parse_session(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_json_text(*digest->get("started")), R"("2026-01-01T00:00:00Z")");
  EXPECT_EQ(to_json_text(*digest->get("ended")), R"("2026-01-01T00:04:00Z")");
  EXPECT_EQ(to_json_text(*digest->get("nMessages")), "2");
  EXPECT_EQ(to_json_text(*digest->get("tools")), R"({"Write": 1})");
  EXPECT_EQ(to_json_text(*digest->get("written")), R"({"/r/big.txt": 1})");
  EXPECT_EQ(to_json_text(*digest->get("prompts")),
            R"([{"t": "2026-01-01T00:00:00Z", "text": "fix the totals"}, {"t": "2026-01-01T00:01:00Z", "text": "look at this"}])");

  std::optional<ConversationMap> map = scan_conversation(path);
  ASSERT_TRUE(map);
  JsonArray entries = read_conversation(path, *map, 0, 100, true);
  ASSERT_EQ(entries.size(), 5u);
  std::string kept = log.substr(0, cut_limits(64 << 10).keep);
  EXPECT_EQ(text_of(entries[1].get("text")), "look at this\n[image]");
  EXPECT_EQ(text_of(entries[2].get("kind")), "call");
  EXPECT_EQ(text_of(entries[2].get("input")->get("content")), kept + cut_note(log.size() - kept.size()));
  EXPECT_EQ(text_of(entries[3].get("kind")), "result");
  EXPECT_EQ(text_of(entries[3].get("text")), kept + cut_note(log.size() - kept.size()));
  EXPECT_EQ(text_of(entries[4].get("t")), "2026-01-01T00:04:00Z");
}

}  // namespace
}  // namespace vellumark
