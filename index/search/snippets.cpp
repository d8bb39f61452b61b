/*
 * Turns FTS5 match instances into snippets of a session's best hits. Inside the query, search_hits
 * tokenizes each matched column again to turn token positions into byte ranges, and returns them
 * as a blob of int32 quads (phrase, column, start byte, end byte). best_hits later reads that blob
 * and groups the ranges by the piece of the column each falls in. It then ranks the pieces and
 * cuts a marked snippet from up to kHitsPerSession of them.
 */
#include "index/search/snippets.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace vellumark {

namespace {

constexpr int kInstancesPerColumn = 4;  // enough to choose kHitsPerSession pieces; each costs tokenizing
constexpr size_t kContextBefore = 50;  // code points shown before the first match

// first and last come from xInst; start and end stay -1 until map_token reaches those positions,
// and an instance still at -1 is left out of the blob.
struct Instance {
  int phrase, column, first, last;  // first and last token positions
  int start = -1, end = -1;         // bytes, once found
};

struct Mapping {
  std::vector<Instance*> wanted;
  int position = -1;
  int last_needed = 0;
};

// Only a token that is not colocated moves the position on, so a colocated token shares the
// position of the one before it. Tokenizing stops past last_needed, since no wanted instance lies
// further on.
int map_token(void* context, int flags, const char*, int, int start, int end) {
  auto* m = static_cast<Mapping*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) {
    // A whole camelCase word: the match may have been it, so it is marked whole.
    for (Instance* i : m->wanted) {
      if (i->last == m->position) i->end = std::max(i->end, end);
    }
    return SQLITE_OK;
  }
  ++m->position;
  for (Instance* i : m->wanted) {
    if (i->first == m->position) i->start = start;
    if (i->last == m->position) i->end = end;
  }
  return m->position > m->last_needed ? SQLITE_DONE : SQLITE_OK;  // one past: its whole word may follow
}

}  // namespace

void search_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int,
                 sqlite3_value**) {
  int n = 0;
  if (api->xInstCount(fts, &n) != SQLITE_OK) n = 0;
  std::map<int, std::vector<Instance>> by_column;
  for (int k = 0; k < n; ++k) {
    int phrase, column, offset;
    if (api->xInst(fts, k, &phrase, &column, &offset) != SQLITE_OK) continue;
    std::vector<Instance>& list = by_column[column];
    // Only the first kInstancesPerColumn instances of each column are kept, which keeps the
    // tokenizing short.
    if (static_cast<int>(list.size()) >= kInstancesPerColumn) continue;
    // A phrase of size 0 counts as one token, so last is never before first.
    int size = std::max(1, api->xPhraseSize(fts, phrase));
    list.push_back(Instance{phrase, column, offset, offset + size - 1});
  }
  std::vector<int32_t> out;
  for (auto& [column, list] : by_column) {
    const char* text = nullptr;
    int length = 0;
    if (api->xColumnText(fts, column, &text, &length) != SQLITE_OK || text == nullptr) continue;
    Mapping m;
    for (Instance& i : list) {
      m.wanted.push_back(&i);
      m.last_needed = std::max(m.last_needed, i.last);
    }
    api->xTokenize(fts, text, length, &m, map_token);
    for (const Instance& i : list) {
      if (i.start >= 0 && i.end > i.start) out.insert(out.end(), {i.phrase, i.column, i.start, i.end});
    }
  }
  // SQLITE_TRANSIENT has SQLite copy `out`, which is freed on return; with no instances the blob
  // is empty.
  sqlite3_result_blob(result, out.data(), static_cast<int>(out.size() * sizeof(int32_t)), SQLITE_TRANSIENT);
}

namespace {


// Each lead byte counts one unit, and a four-byte lead (0xF0 and up) counts two for its surrogate
// pair: a two-byte letter and a four-byte emoji give 1 + 2 = 3.
size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The byte where `text` has gone `n` code points from `from`, forwards or back.
size_t walk(std::string_view text, size_t from, size_t n, bool forwards) {
  size_t i = from;
  for (size_t k = 0; k < n; ++k) {
    if (forwards) {
      if (i >= text.size()) break;
      do ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    } else {
      if (i == 0) break;
      do --i;
      while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    }
  }
  return i;
}

struct PieceMatch {
  int field = 0, start = 0, length = 0;
  SearchHit hit;
  std::vector<std::pair<int, int>> ranges;  // bytes within the piece
  // The distinct phrase numbers among its matches, the first key of best_hits' order.
  std::vector<int> phrases;
};

// Needs at least one range, which best_hits ensures. Overlapping ranges merge, but ranges that
// only touch stay two marks.
void make_snippet(std::string_view piece, PieceMatch& m) {
  std::sort(m.ranges.begin(), m.ranges.end());
  // A camelCase word matched whole and as its parts in a row is one mark.
  size_t kept = 0;
  for (size_t i = 1; i < m.ranges.size(); ++i) {
    if (m.ranges[i].first < m.ranges[kept].second) {
      m.ranges[kept].second = std::max(m.ranges[kept].second, m.ranges[i].second);
    } else {
      m.ranges[++kept] = m.ranges[i];
    }
  }
  m.ranges.resize(kept + 1);
  size_t first = static_cast<size_t>(m.ranges.front().first);
  // A mark lying far from the first may fall beyond `to`.
  size_t from = walk(piece, first, kContextBefore, false);
  size_t to = walk(piece, from, kSnippetLength, true);
  std::string& s = m.hit.snippet;
  if (from > 0) s += "\xE2\x80\xA6";  // …
  // One unit when a leading ellipsis was added, else 0.
  size_t base = utf16_length(s);
  // Replaced byte for byte, so the ranges' byte offsets still hold.
  for (char c : piece.substr(from, to - from)) s += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (to < piece.size()) s += "\xE2\x80\xA6";
  for (auto [start, end] : m.ranges) {
    size_t a = static_cast<size_t>(start), b = std::min(static_cast<size_t>(end), to);
    // With from = 5 and an ASCII mark at bytes 10..15, u = 1 + 5 = 6, giving (6, 11).
    if (a < from || a >= to || b <= a) continue;
    int u = static_cast<int>(base + utf16_length(piece.substr(from, a - from)));
    m.hit.marks.emplace_back(u, u + static_cast<int>(utf16_length(piece.substr(a, b - a))));
  }
}

}  // namespace

std::vector<SearchHit> best_hits(std::string_view quads_blob, const std::vector<std::string_view>& columns,
                                 const std::vector<PieceSpot>& spots) {
  const char* quads = quads_blob.data();
  // Four int32s, 16 bytes, per quad; a trailing partial quad is ignored.
  size_t n = quads_blob.size() / (4 * sizeof(int32_t));
  std::map<std::pair<int, int>, PieceMatch> pieces;  // (field, piece start) → its matches
  for (size_t k = 0; k < n; ++k) {
    int32_t q[4];
    std::memcpy(q, quads + 4 * k * sizeof(int32_t), sizeof q);
    const PieceSpot* spot = spot_at(spots, q[1], q[2]);
    if (!spot) continue;
    int start = spot->start, length = spot->length;
    PieceMatch& m = pieces[{q[1], start}];
    if (m.ranges.empty()) {
      m.field = q[1];
      m.start = start;
      m.length = length;
      m.hit.where = spot->where;
      m.hit.prompt = spot->prompt;
      m.hit.entry = spot->entry;
      m.hit.t = spot->t;
    }
    if (q[2] >= start + length) continue;  // a line feed between pieces
    m.ranges.emplace_back(q[2] - start, std::min(q[3], start + length) - start);
    if (std::find(m.phrases.begin(), m.phrases.end(), q[0]) == m.phrases.end()) m.phrases.push_back(q[0]);
  }

  // A piece whose matches all lay past its end has no ranges and is left out.
  std::vector<PieceMatch*> order;
  for (auto& [key, m] : pieces) {
    if (!m.ranges.empty()) order.push_back(&m);
  }
  // The piece holding the most of the query's terms, then the weightiest
  // column, then the earliest.
  std::sort(order.begin(), order.end(), [](const PieceMatch* a, const PieceMatch* b) {
    if (a->phrases.size() != b->phrases.size()) return a->phrases.size() > b->phrases.size();
    if (a->field != b->field) return a->field < b->field;
    return a->start < b->start;
  });
  std::vector<SearchHit> out;
  for (PieceMatch* m : order) {
    if (out.size() == kHitsPerSession) break;
    std::string_view column = columns[m->field];
    // The next piece in order takes the place of one reaching past the column's text.
    if (static_cast<size_t>(m->start) + static_cast<size_t>(m->length) > column.size()) continue;
    make_snippet(column.substr(m->start, m->length), *m);
    out.push_back(std::move(m->hit));
  }
  return out;
}

}  // namespace vellumark
