#include "index/search/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark {
namespace {

// Pieces of two columns, written in transcript order (the columns interleave),
// with numbers past one byte's worth and a timestamp that holds a NUL.
std::vector<PieceSpot> sample() {
  return {
      {1, 0, 12, Where::prompt, 1, 0, "2026-03-01T10:00:00Z"},
      {3, 0, 400, Where::reply, 1, 1, ""},
      {1, 13, 70000, Where::prompt, 2, -1, std::string("t\0x", 3)},
      {3, 401, 5, Where::reply, 300, 40000, "2026-03-01T10:05:00Z"},
  };
}

std::string encode_piece_spots(const std::vector<PieceSpot>& spots) {
  std::string blob;
  for (const PieceSpot& s : spots) append_piece_spot(blob, s.field, s.start, s.length, s.where, s.prompt, s.entry, s.t);
  return blob;
}

TEST(SearchPiecesTest, SpotsComeBackByFieldAndStart) {
  std::optional<std::vector<PieceSpot>> decoded = decode_piece_spots(encode_piece_spots(sample()));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 4u);
  const std::pair<int, int> order[] = {{1, 0}, {1, 13}, {3, 0}, {3, 401}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*decoded)[i].field, order[i].first);
    EXPECT_EQ((*decoded)[i].start, order[i].second);
  }
  EXPECT_EQ((*decoded)[1].length, 70000);
  EXPECT_EQ((*decoded)[1].t, std::string("t\0x", 3));
  EXPECT_EQ((*decoded)[3].prompt, 300);
  EXPECT_EQ((*decoded)[0].entry, 0);
  EXPECT_EQ((*decoded)[1].entry, -1);  // none
  EXPECT_EQ((*decoded)[3].entry, 40000);
  EXPECT_EQ((*decoded)[3].where, Where::reply);
}

TEST(SearchPiecesTest, FindsThePieceHoldingAnOffset) {
  std::vector<PieceSpot> spots = *decode_piece_spots(encode_piece_spots(sample()));
  struct Case {
    int field, offset;
    int start;  // -1: none
  } cases[] = {
      {1, 0, 0}, {1, 12, 0},    {1, 13, 13}, {1, 90000, 13},  // the last piece of its column runs on
      {3, 400, 0}, {3, 401, 401}, {2, 5, -1},  {0, 0, -1},    // no piece in that column
  };
  for (const Case& c : cases) {
    const PieceSpot* spot = spot_at(spots, c.field, c.offset);
    if (c.start < 0) {
      EXPECT_EQ(spot, nullptr) << c.field << " " << c.offset;
    } else {
      ASSERT_NE(spot, nullptr) << c.field << " " << c.offset;
      EXPECT_EQ(spot->field, c.field);
      EXPECT_EQ(spot->start, c.start) << c.field << " " << c.offset;
    }
  }
}

TEST(SearchPiecesTest, ADamagedBlobGivesNoSpots) {
  std::string blob = encode_piece_spots(sample());
  for (size_t cut = 1; cut < blob.size(); ++cut) {
    std::optional<std::vector<PieceSpot>> decoded = decode_piece_spots(blob.substr(0, cut));
    // A cut that falls between two spots leaves a shorter list, never a broken one.
    if (decoded) {
      EXPECT_LT(decoded->size(), 4u) << cut;
    }
  }
  const std::string damaged[] = {
      std::string("\x07\x00\x00\x00\x00\x00", 6),          // no such field
      std::string("\x01\x00\x00\x0d\x00\x00", 6),          // no such Where
      std::string("\x01\x00\x00\x01\x00\x00\x05" "ab", 9), // a timestamp past the end
      std::string("\x01\xff\xff\xff\xff\xff\x01", 7),      // a number past any int
  };
  for (const std::string& blob_case : damaged) EXPECT_FALSE(decode_piece_spots(blob_case));
  EXPECT_EQ(decode_piece_spots("")->size(), 0u);
}

}  // namespace
}  // namespace vellumark
