// The one rule of what counts as a prompt: the digest, the search text and
// the conversation must give every prompt the same number, whatever odd
// lines come before it, so that "prompt N" names one entry in all three.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "index/conversation/conversation.h"
#include "index/digest/parser.h"
#include "index/search/pieces.h"
#include "index/search/text.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark {
namespace {

using testing::assistant_line;
using testing::prompt_line;
using testing::reply_line;
using testing::TestHome;
using testing::tool_result_block;
using testing::tool_use_block;
using testing::user_line;

// The tag ("odd-3", "plain-2") a text carries, or "" when it has none.
std::string tag_of(std::string_view text) {
  // Compiled once and shared by every call. The match takes the full digit run, so "odd-10" yields
  // "odd-10" and not "odd-1". The search runs over the string_view's own iterators, so a column
  // slice needs no std::string of its own.
  static const std::regex tag("(odd|plain)-[0-9]+");
  std::match_results<std::string_view::const_iterator> m;
  return std::regex_search(text.begin(), text.end(), m, tag) ? m.str() : "";
}

// Each source's prompts by number, as the tags they carry.
std::vector<std::string> digest_prompts(const std::string& path) {
  std::vector<std::string> tags;
  std::optional<Json> digest = parse_session(path);
  // EXPECT rather than ASSERT, since ASSERT cannot return a value from this helper. A failed parse
  // is recorded and an empty list comes back, which then fails the comparison against the expected
  // tags as well.
  EXPECT_TRUE(digest);
  if (!digest) return tags;
  // The digest's "prompts" array is in prompt order, so its index i holds prompt i+1.
  for (const Json& prompt : *digest->get("prompts")->array()) tags.push_back(tag_of(text_of(prompt.get("text"))));
  return tags;
}

std::vector<std::string> search_prompts(const std::string& path) {
  std::vector<std::string> tags;
  std::optional<SearchText> text = read_search_text(path);
  EXPECT_TRUE(text);
  if (!text) return tags;
  // Spots come back sorted by field and start, not in transcript order. The code therefore places
  // each tag by its prompt number rather than by the order it arrives in.
  std::optional<std::vector<PieceSpot>> spots = decode_piece_spots(text->spots);
  EXPECT_TRUE(spots);
  for (const PieceSpot& spot : spots.value_or(std::vector<PieceSpot>())) {
    // A compaction summary counts as a prompt (case "odd-7" has counts true), so summary pieces
    // are numbered alongside prompt pieces.
    if (spot.where != Where::prompt && spot.where != Where::summary) continue;  // a summary keeps its number
    // Search numbers prompts from 1: a hit before the first prompt has 0.
    if (tags.size() < static_cast<size_t>(spot.prompt)) tags.resize(static_cast<size_t>(spot.prompt));
    // Tags are indexed by prompt number minus one. For example, the first spot with prompt 3 grows
    // the list from 2 to 3 entries and writes index 2.
    std::string_view column = text->columns[spot.field];
    tags[static_cast<size_t>(spot.prompt - 1)] = tag_of(column.substr(static_cast<size_t>(spot.start),
                                                                      static_cast<size_t>(spot.length)));
  }
  return tags;
}

std::vector<std::string> conversation_prompts(const std::string& path) {
  std::vector<std::string> tags;
  std::optional<ConversationMap> map = scan_conversation(path);
  EXPECT_TRUE(map);
  if (!map) return tags;
  // Reads every entry from 0 to map->total. Only entries carrying an integer "prompt" field are
  // counted.
  for (const Json& entry : read_conversation(path, *map, 0, map->total, false)) {
    const Json* number = entry.get("prompt");
    if (!number) continue;
    const int64_t* n = std::get_if<int64_t>(&number->value);
    if (!n) continue;
    // The conversation numbers prompts from 0, unlike search, so number n goes straight to index
    // n. This is what lets all three lists line up against one expected list.
    if (tags.size() <= static_cast<size_t>(*n)) tags.resize(static_cast<size_t>(*n) + 1);
    tags[static_cast<size_t>(*n)] = tag_of(text_of(entry.get("text")));
  }
  // The map from the scan must count exactly as many prompt entries as the full read numbered, so
  // scanning and reading agree.
  EXPECT_EQ(tags.size(), map->prompt_entries.size());
  return tags;
}

TEST(PromptRule, DigestSearchAndConversationNumberPromptsAlike) {
  // The image block has no text, so a line holding only this block gives a prompt nothing to show.
  const std::string image = R"({"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBO"}})";
  struct Case {
    std::string name;
    std::string line;  // tagged odd-N where its text would show
    bool counts;
  } cases[] = {
      {"an image alone", user_line("[" + image + "]"), false},
      {"an image with text", user_line("[" + image + R"(, {"type": "text", "text": "see odd-1"}])"), true},
      {"type given twice, user last", R"({"type": "assistant", "type": "user", "message": {"content": "odd-2"}})",
       true},
      {"type given twice, user first", R"({"type": "user", "type": "assistant", "message": {"content": "odd-3"}})",
       false},
      {"isMeta set", prompt_line("odd-4", R"("isMeta": true)"), false},
      {"isMeta as a string", prompt_line("odd-5", R"("isMeta": "yes")"), false},
      {"isMeta given twice, false last", prompt_line("odd-6", R"("isMeta": true, "isMeta": false)"), true},
      {"a compaction summary",
       prompt_line("This session is being continued from a previous conversation. odd-7",
                   R"("isCompactSummary": true)"),
       true},
      {"a command message", prompt_line("<command-name>/clear</command-name> odd-8"), false},
      {"a caveat", prompt_line("Caveat: the messages below odd-9"), false},
      {"an interruption", prompt_line("[Request interrupted by user] odd-10"), false},
      {"blank text", prompt_line(" \n\t"), false},
  };
  TestHome home;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  int plain = 0;
  // Every case goes into one transcript, so a numbering slip at any odd line shifts every later
  // prompt. The shift is caught at the very next plain tag.
  for (const Case& c : cases) {
    lines.push_back(c.line);
    // The tag is taken from the raw JSON line. The blank-text case has no tag, but its counts is
    // false, so it never adds an empty tag. For example, the first two cases give expected =
    // plain-1, odd-1, plain-2.
    if (c.counts) expected.push_back(tag_of(c.line));
    // A plain prompt after each odd line shows where the numbering went.
    std::string tag = "plain-" + std::to_string(++plain);
    lines.push_back(prompt_line("after " + c.name + " " + tag));
    expected.push_back(tag);
  }
  // The same transcript path feeds all three sources, so they are checked against one file.
  std::string path = home.write_transcript("p", "s1", lines);

  EXPECT_EQ(digest_prompts(path), expected);
  EXPECT_EQ(search_prompts(path), expected);
  EXPECT_EQ(conversation_prompts(path), expected);
}

// A search hit opens the conversation at the entry its piece names, so the
// search text must count entries as the conversation does, lines of tool
// results and lines that give none included.
TEST(PromptRule, SearchPiecesNameTheConversationsEntries) {
  TestHome home;
  // The lines cover a whitespace-only text block, tool calls and their results, a meta line whose
  // result must produce no piece, a compact boundary, a summary, string content, and a non-JSON
  // line. All of these must keep the search's entry count in step with the conversation's.
  std::string path = home.write_transcript(
      "p", "s1",
      {
          prompt_line("first alpha"),
          assistant_line("[" + tool_use_block("Bash", R"({"command": "echo gamma"})", "c1") +
                         R"(, {"type": "text", "text": "  "}, {"type": "text", "text": "beta reply"}])"),
          user_line("[" + tool_result_block("plain delta output", false, "c1") + "]"),
          assistant_line("[" + tool_use_block("Read", R"({"file_path": "/x/epsilon.txt"})", "c2") + ", " +
                         tool_use_block("Grep", R"({"pattern": "zeta"})", "c3") + "]"),
          user_line("[" + tool_result_block("plain", false, "c2") + ", " +
                    tool_result_block("eta failed", true, "c3") + "]"),
          user_line("[" + tool_result_block("theta failed", true, "c4") + "]", R"("isMeta": true)"),
          R"({"type": "system", "subtype": "compact_boundary", "content": "Conversation compacted"})",
          prompt_line("This session is being continued from a previous conversation. iota", R"("isCompactSummary": true)"),
          R"({"type": "assistant", "message": {"role": "assistant", "content": "kappa said whole"}})",
          "not json at all",
          prompt_line("last lambda"),
      });
  std::optional<ConversationMap> map = scan_conversation(path);
  ASSERT_TRUE(map);
  // This read passes true where the prompt count above passed false. The entries here are indexed
  // by spot.entry.
  JsonArray entries = read_conversation(path, *map, 0, map->total, true);
  std::optional<SearchText> text = read_search_text(path);
  ASSERT_TRUE(text);
  std::optional<std::vector<PieceSpot>> spots = decode_piece_spots(text->spots);
  ASSERT_TRUE(spots);
  std::vector<std::string> landed;
  for (const PieceSpot& spot : *spots) {
    std::string piece(std::string_view(text->columns[spot.field]).substr(static_cast<size_t>(spot.start),
                                                                         static_cast<size_t>(spot.length)));
    // Folder, branch and title pieces belong to the session, not an entry, so they have no entry
    // to check.
    if (spot.where == Where::folder || spot.where == Where::branch || spot.where == Where::title) continue;
    ASSERT_GE(spot.entry, 0) << piece;
    ASSERT_LT(static_cast<size_t>(spot.entry), entries.size()) << piece;
    const Json& entry = entries[static_cast<size_t>(spot.entry)];
    std::string_view kind = text_of(entry.get("kind"));
    // Any Where not listed here (a tool call) must land on a "call" entry.
    std::string_view expected = spot.where == Where::prompt    ? "prompt"
                                : spot.where == Where::reply   ? "reply"
                                : spot.where == Where::summary ? "compaction"
                                : spot.where == Where::error || spot.where == Where::output ? "result"
                                                               : "call";
    EXPECT_EQ(kind, expected) << piece;
    // The words are in the entry the page lands on.
    std::string written = to_json_text(entry);
    // With no blank, rfind gives npos, and npos + 1 wraps to 0, so the whole piece is kept. For
    // example, "/x/epsilon.txt" stays whole, while "eta failed" gives "failed".
    std::string last_word = piece.substr(piece.rfind(' ') + 1);
    EXPECT_NE(written.find(last_word), std::string::npos) << piece << " in " << written;
    landed.push_back(last_word);
  }
  std::sort(landed.begin(), landed.end());
  // Every piece, and none of the meta line's.
  EXPECT_EQ(landed, (std::vector<std::string>{"/x/epsilon.txt", "alpha", "failed", "gamma", "iota", "lambda", "output",
                                              "plain", "reply", "whole", "zeta"}));
}

}  // namespace
}  // namespace vellumark
