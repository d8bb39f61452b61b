/*
 * Checks best_hits, which reads a blob of packed hit quadruples and keeps the hits that lie inside
 * a PieceSpot of their column. It returns one SearchHit per piece, with the snippet text and
 * marks. The tests cover ranking by how many distinct phrases a piece holds, marks counted in
 * UTF-16 units, and cutting a long piece with ellipses around its first match. They also cover
 * dropping hits that fall outside every piece or come from a blob too short for one quadruple.
 */
#include "index/search/snippets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace vellumark {
namespace {

// What search_hits gives: (phrase, column, start byte, end byte) quadruples.
std::string quads(std::initializer_list<std::array<int32_t, 4>> list) {
  std::string blob;
  // Each quadruple adds its 16 raw bytes in host order, four int32 values with no separator, so
  // the blob's length is always a multiple of 16.
  for (const auto& q : list) blob.append(reinterpret_cast<const char*>(q.data()), sizeof q);
  return blob;
}

// entry is set to twice the prompt, so the spot for prompt 2 yields entry 4, as the first test
// checks.
PieceSpot spot(Field field, int start, int length, Where where, int prompt) {
  return PieceSpot{.field = static_cast<int>(field), .start = start, .length = length, .where = where,
                   .prompt = prompt, .entry = prompt * 2, .t = ""};
}

TEST(BestHitsTest, PiecesHoldingMoreTermsComeFirstAndMarksCountUtf16) {
  // Two prompts a line apart, then a reply. "🦓" is two UTF-16 units.
  std::string prompts = "zebra only\n🦓 zebra and lion";
  std::string replies = "a lion";
  // "zebra only" takes 10 bytes, so the line feed is at byte 10 and second is 11. The first
  // piece's length, second - 1, leaves the line feed outside both pieces.
  int second = static_cast<int>(prompts.find('\n')) + 1;
  std::vector<std::string_view> columns(kFieldCount);
  columns[static_cast<int>(Field::prompts)] = prompts;
  columns[static_cast<int>(Field::replies)] = replies;
  std::vector<PieceSpot> spots = {spot(Field::prompts, 0, second - 1, Where::prompt, 1),
                                  spot(Field::prompts, second, static_cast<int>(prompts.size()) - second,
                                       Where::prompt, 2),
                                  spot(Field::replies, 0, 6, Where::reply, 2)};
  int p = static_cast<int>(Field::prompts), r = static_cast<int>(Field::replies);
  int zebra2 = static_cast<int>(prompts.find("zebra", second)), lion = static_cast<int>(prompts.find("lion"));
  // Phrase 0 is zebra and phrase 1 is lion. The second prompt holds both phrases; the first prompt
  // and the reply hold one each.
  std::vector<SearchHit> hits = best_hits(
      quads({{0, p, 0, 5}, {0, p, zebra2, zebra2 + 5}, {1, p, lion, lion + 4}, {1, r, 2, 6}}), columns, spots);

  ASSERT_EQ(hits.size(), 3u);
  // Both terms: the second prompt, then by column (prompts before replies), then by place.
  EXPECT_EQ(hits[0].prompt, 2);
  EXPECT_EQ(hits[0].entry, 4);
  EXPECT_EQ(hits[0].snippet, "🦓 zebra and lion");
  // The emoji is two units and the space one, so zebra spans 3 to 8. After " and ", lion spans 13
  // to 17.
  EXPECT_EQ(hits[0].marks, (std::vector<std::pair<int, int>>{{3, 8}, {13, 17}}));
  EXPECT_EQ(hits[1].snippet, "zebra only");
  EXPECT_EQ(hits[2].where, Where::reply);
  EXPECT_EQ(hits[2].marks, (std::vector<std::pair<int, int>>{{2, 6}}));
}

TEST(BestHitsTest, ALongPieceIsCutAroundItsFirstMatch) {
  std::string text = std::string(300, 'a') + " needle " + std::string(300, 'b');
  std::vector<std::string_view> columns(kFieldCount);
  columns[static_cast<int>(Field::replies)] = text;
  int at = static_cast<int>(text.find("needle"));
  std::vector<SearchHit> hits =
      best_hits(quads({{0, static_cast<int>(Field::replies), at, at + 6}}), columns,
                {spot(Field::replies, 0, static_cast<int>(text.size()), Where::reply, 1)});

  ASSERT_EQ(hits.size(), 1u);
  const std::string& s = hits[0].snippet;
  EXPECT_EQ(s.rfind("…", 0), 0u) << "cut before";
  EXPECT_EQ(s.substr(s.size() - 3), "…") << "cut after";
  size_t needle = s.find("needle");
  ASSERT_NE(needle, std::string::npos);
  // 50 code points of context before the match, after the 1-unit ellipsis.
  EXPECT_EQ(hits[0].marks, (std::vector<std::pair<int, int>>{{51, 57}}));
}

TEST(BestHitsTest, MatchesOutsideEveryPieceOrADamagedBlobGiveNothing) {
  std::string text = "one\ntwo";
  std::vector<std::string_view> columns(kFieldCount);
  columns[static_cast<int>(Field::prompts)] = text;
  std::vector<PieceSpot> spots = {spot(Field::prompts, 0, 3, Where::prompt, 1)};
  int p = static_cast<int>(Field::prompts);
  // Byte 3 is the line feed, just past the only spot, which covers bytes 0 to 2.
  EXPECT_TRUE(best_hits(quads({{0, p, 3, 4}}), columns, spots).empty()) << "the line feed between pieces";
  EXPECT_TRUE(best_hits(quads({{0, static_cast<int>(Field::title), 0, 3}}), columns, spots).empty()) << "no spot";
  EXPECT_TRUE(best_hits("abc", columns, spots).empty()) << "less than one quadruple";
}

}  // namespace
}  // namespace vellumark
