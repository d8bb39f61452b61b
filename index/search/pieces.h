// Where each piece of a session's search text stands in the index's docs
// columns, kept as one blob per session. The blob's layout, and why it is
// not a table: ARCHITECTURE.md, "The cache folder".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/search/text.h"

namespace vellumark {

struct PieceSpot {
  int field = 0;   // the docs column, a Field
  int start = 0;   // its first byte in the column
  int length = 0;  // in bytes
  Where where = Where::title;
  int prompt = 0;
  int entry = -1;  // the conversation's entry it lies in; -1 for none
  std::string t;
};

// Appends one spot to a blob of them, in any order.
void append_piece_spot(std::string& blob, int field, int start, int length, Where where, int prompt, int entry,
                       std::string_view t);

// The spots of `blob` in the order of their field and start; no value when
// the blob is damaged.
std::optional<std::vector<PieceSpot>> decode_piece_spots(std::string_view blob);

// Of `sorted` (as decode_piece_spots gives them), the last spot of `field`
// that starts at or before `offset`; null when there is none.
const PieceSpot* spot_at(const std::vector<PieceSpot>& sorted, int field, int offset);

}  // namespace vellumark
