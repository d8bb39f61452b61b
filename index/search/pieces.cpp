/*
 * Keeps a session's piece spots as one blob: append_piece_spot writes each spot as seven LEB128
 * numbers followed by its text's bytes, in any order. decode_piece_spots reads them back, refusing
 * any number past its bound or any text past the blob's end, and sorts them by field and start,
 * the order spot_at's binary search needs.
 */
#include "index/search/pieces.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace vellumark {

namespace {

// Each number as LEB128: seven bits a byte, the low ones first.
void put_number(std::string& out, uint64_t value) {
  // 300 is written as 0xAC then 0x02: the low seven bits with the high bit set, then the rest.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

struct Reader {
  std::string_view in;
  size_t at = 0;

  // A number no greater than `most`; no value past the blob's end or limit.
  std::optional<int> number(int most) {
    uint64_t value = 0;
    // At most five bytes, 35 bits; a number still unfinished then, or cut off by the blob's end,
    // counts as damage.
    for (int shift = 0; shift < 35 && at < in.size(); shift += 7) {
      auto byte = static_cast<unsigned char>(in[at++]);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) {
        if (value > static_cast<uint64_t>(most)) return std::nullopt;
        return static_cast<int>(value);
      }
    }
    return std::nullopt;
  }
};

}  // namespace

void append_piece_spot(std::string& blob, int field, int start, int length, Where where, int prompt, int entry,
                       std::string_view t) {
  put_number(blob, static_cast<uint64_t>(field));
  put_number(blob, static_cast<uint64_t>(start));
  put_number(blob, static_cast<uint64_t>(length));
  put_number(blob, static_cast<uint64_t>(where));
  put_number(blob, static_cast<uint64_t>(prompt));
  // Shifted by one so that -1, no entry, is stored as 0 rather than as a huge unsigned value.
  put_number(blob, static_cast<uint64_t>(entry + 1));
  put_number(blob, t.size());
  blob += t;
}

std::optional<std::vector<PieceSpot>> decode_piece_spots(std::string_view blob) {
  std::vector<PieceSpot> spots;
  Reader r{blob};
  while (r.at < blob.size()) {
    auto field = r.number(kFieldCount - 1), start = r.number(INT_MAX), length = r.number(INT_MAX),
         where = r.number(static_cast<int>(kLastWhere)), prompt = r.number(INT_MAX), entry = r.number(INT_MAX), t = r.number(INT_MAX);
    if (!field || !start || !length || !where || !prompt || !entry || !t) return std::nullopt;
    // The text's length is checked against the bytes left before substr copies them.
    if (static_cast<size_t>(*t) > blob.size() - r.at) return std::nullopt;
    spots.push_back(PieceSpot{*field, *start, *length, static_cast<Where>(*where), *prompt, *entry - 1,
                              std::string(blob.substr(r.at, static_cast<size_t>(*t)))});
    r.at += static_cast<size_t>(*t);
  }
  // Stable, so spots of equal field and start keep the order they were appended in.
  std::stable_sort(spots.begin(), spots.end(), [](const PieceSpot& a, const PieceSpot& b) {
    return a.field != b.field ? a.field < b.field : a.start < b.start;
  });
  return spots;
}

const PieceSpot* spot_at(const std::vector<PieceSpot>& sorted, int field, int offset) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), std::pair(field, offset),
                                [](const std::pair<int, int>& key, const PieceSpot& spot) {
                                  return key.first != spot.field ? key.first < spot.field : key.second < spot.start;
                                });
  // With spots of field 1 starting at 0 and 10, offset 5 gives the one at 0; when the spot before
  // the key belongs to another field, there is none.
  if (after == sorted.begin()) return nullptr;
  const PieceSpot& spot = *std::prev(after);
  return spot.field == field ? &spot : nullptr;
}

}  // namespace vellumark
