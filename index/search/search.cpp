#include "index/search/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <unordered_map>

#include "common/text.h"
#include "common/thread_annotations.h"
#include "index/search/db.h"
#include "index/search/pieces.h"
#include "index/search/query.h"
#include "index/search/snippets.h"
#include "index/search/tokenizer.h"
#include "index/search/writer.h"

namespace vellumark {

namespace {

constexpr const char* kRanked = "SELECT rowid, session_rank(fts), as_typed(fts, ?2) FROM fts WHERE fts MATCH ?1";
// The hits of the sessions shown, in one walk of the matching rows: FTS5
// reads a term's rows again for every statement, and merges again every
// word a prefix* begins, so a statement per session (rowid = ?) cost up to
// twenty times one walk. The + keeps the rowids from FTS5, which would
// otherwise be asked for each one apart.
constexpr const char* kHits =
    "SELECT rowid, search_hits(fts), title, prompts, commits, replies, commands, paths, context, output "
    "FROM fts WHERE fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?2))";
constexpr const char* kPieceSpots = "SELECT spots FROM pieces WHERE num = ?1";

constexpr const char* kMatching = "SELECT rowid FROM fts WHERE fts MATCH ?1";
// The index's own words, for spelling suggestions; a table of the reading
// connection alone, so the index's file is not changed.
constexpr const char* kVocabulary = "CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, fts, row)";
constexpr const char* kWordSessions = "SELECT doc FROM temp.words WHERE term = ?1";
constexpr const char* kWordsBetween = "SELECT term, doc FROM temp.words WHERE term >= ?1 AND term < ?2";
constexpr size_t kShortestCorrected = 4;

// A session holding the query's words in a row scores this many times its
// BM25: enough to rise above the same words scattered through a longer one.
constexpr double kPhraseBoost = 4;


// ---- sessions kept in memory ------------------------------------------------

// A session as the ranking needs it, kept in memory (a common word matches
// most sessions, and looking each one up in the table costs more than the
// ranking).
struct SessionRow {
  std::string id, cwd, ended;
  int n_prompts;
  int tokens;  // in its ranked columns (length_columns); -1 when not known
};
using SessionRows = std::unordered_map<int64_t, SessionRow>;

// ---- reading connections ----------------------------------------------------

using Clock = std::chrono::steady_clock;

// How often a search asks whether its asker has gone (a peek at the socket).
constexpr auto kAskGoneEvery = std::chrono::milliseconds(20);
// SQLite's steps between two looks at the budget: some tens of microseconds.
constexpr int kStepsBetweenLooks = 4000;

enum class Stop { none, ran_out, gone };

// A reading connection with what it keeps between searches, and the budget
// of the search it serves. Used by one search at a time, so it needs no lock
// of its own; the pool below hands it out.
struct Reader {
  Db db;
  ino_t file = 0;
  // Read as the file stood when opened (a cache that cannot be written):
  // `identity` is the file's then, and any write since opens it again.
  bool unchanging = false;
  std::string identity;
  int64_t version = -1;  // of the index as `rows` holds it
  SessionRows rows;
  SearchBudget* budget = nullptr;
  Clock::time_point ask_gone_at{};
  Stop stop = Stop::none;
};

// Whether the search on `r` must end now; once true, true until it ends.
bool must_stop(Reader& r) {
  if (r.stop != Stop::none) return true;
  Clock::time_point now = Clock::now();
  if (now >= r.budget->deadline) {
    r.stop = Stop::ran_out;
  } else if (r.budget->gone && now >= r.ask_gone_at) {
    r.ask_gone_at = now + kAskGoneEvery;
    if (r.budget->gone()) r.stop = Stop::gone;
  }
  return r.stop != Stop::none;
}

// Steps `statement` of the search on `r`: true when a row is ready; false at
// its end and once the budget has run out. Throws SearchAbandoned when the
// asker has gone, SearchDbError when the read fails.
bool step_within(Statement& statement, Reader& r) {
  // Looked at before each step too: past the deadline no statement starts,
  // as its first step could read much.
  if (must_stop(r) && r.stop == Stop::ran_out) return false;
  if (r.stop == Stop::gone) throw SearchAbandoned();
  try {
    return statement.step();
  } catch (const SearchDbError&) {
    if (r.stop == Stop::ran_out) return false;
    if (r.stop == Stop::gone) throw SearchAbandoned();
    throw;
  }
}

// A session's length for ranking leaves out its tools' output, which can be
// most of its words: its prompts and replies would weigh less for it.
constexpr int kLengthColumns = kFieldCount - 1;
static_assert(static_cast<int>(Field::output) == kLengthColumns);

// The sum of the varints of an FTS5 docsize record, one per column, of the
// first kLengthColumns.
int total_tokens(const unsigned char* record, int size) {
  int total = 0;
  for (int i = 0, column = 0; i < size && column < kLengthColumns; ++column) {
    uint32_t value = 0;
    for (int k = 0; i < size && k < 5; ++k) {
      unsigned char byte = record[i++];
      value = (value << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) break;
    }
    total += static_cast<int>(value);
  }
  return total;
}

// ---- session_rank(fts): BM25 with each session's length from memory ----------

// FTS5's bm25() reads each matching row's length from its docsize table, one
// lookup per row, which is most of what ranking a common word costs. This is
// the same formula, term for term (k1 = 1.2, b = 0.75, an IDF floored at
// 1e-6, the column weights below, the negated sum), with the length taken
// from the reader's rows.

// In Field order: title, prompts, commits, replies, commands, paths, context,
// output.
constexpr double kColumnWeights[kFieldCount] = {10.0, 5.0, 3.0, 1.0, 1.0, 1.0, 1.0, 0.5};

struct RankData {
  double average_length = 0;
  std::vector<double> idf;  // by phrase
};

struct PhraseRows {
  Reader& reader;
  int64_t rows = 0;
};

// FTS5 walks a phrase's rows here inside one of SQLite's steps, out of the
// progress handler's reach, so the budget is looked at on the way.
int count_row(const Fts5ExtensionApi*, Fts5Context*, void* context) {
  auto* counted = static_cast<PhraseRows*>(context);
  if (++counted->rows % 256 == 0 && must_stop(counted->reader)) return SQLITE_INTERRUPT;
  return SQLITE_OK;
}

// The query's own figures, worked out at its first row.
RankData* rank_data(const Fts5ExtensionApi* api, Fts5Context* fts) {
  if (auto* data = static_cast<RankData*>(api->xGetAuxdata(fts, 0))) return data;
  auto data = std::make_unique<RankData>();
  sqlite3_int64 rows = 0, tokens = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK) return nullptr;
  for (int column = 0; column < kLengthColumns; ++column) {
    sqlite3_int64 in_column = 0;
    if (api->xColumnTotalSize(fts, column, &in_column) != SQLITE_OK) return nullptr;
    tokens += in_column;
  }
  data->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int phrase = 0; phrase < api->xPhraseCount(fts); ++phrase) {
    PhraseRows counted{*static_cast<Reader*>(api->xUserData(fts))};
    if (api->xQueryPhrase(fts, phrase, &counted, count_row) != SQLITE_OK) return nullptr;
    auto hits = static_cast<double>(counted.rows);
    double idf = std::log((static_cast<double>(rows) - hits + 0.5) / (hits + 0.5));
    data->idf.push_back(idf <= 0.0 ? 1e-6 : idf);
  }
  RankData* kept = data.release();
  if (api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<RankData*>(p); }) != SQLITE_OK) return nullptr;
  return kept;
}

void session_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  constexpr double k1 = 1.2, b = 0.75;
  Reader& reader = *static_cast<Reader*>(api->xUserData(fts));
  if (must_stop(reader)) return sqlite3_result_error_code(result, SQLITE_INTERRUPT);
  RankData* data = rank_data(api, fts);
  int instances = 0;
  if (!data || api->xInstCount(fts, &instances) != SQLITE_OK) return sqlite3_result_error_code(result, SQLITE_ERROR);
  std::vector<double> frequency(data->idf.size(), 0.0);
  for (int k = 0; k < instances; ++k) {
    int phrase, column, offset;
    if (api->xInst(fts, k, &phrase, &column, &offset) != SQLITE_OK) return sqlite3_result_error_code(result, SQLITE_ERROR);
    frequency[static_cast<size_t>(phrase)] += column < kFieldCount ? kColumnWeights[column] : 1.0;
  }
  auto row = reader.rows.find(api->xRowid(fts));
  int tokens = row == reader.rows.end() ? -1 : row->second.tokens;
  if (tokens < 0) {
    tokens = 0;
    for (int column = 0; column < kLengthColumns; ++column) {
      int in_column = 0;
      if (api->xColumnSize(fts, column, &in_column) != SQLITE_OK) return sqlite3_result_error_code(result, SQLITE_ERROR);
      tokens += in_column;
    }
  }
  double length = static_cast<double>(tokens), score = 0.0;
  for (size_t i = 0; i < frequency.size(); ++i) {
    score += data->idf[i] * ((frequency[i] * (k1 + 1.0)) /
                             (frequency[i] + k1 * (1 - b + b * length / data->average_length)));
  }
  sqlite3_result_double(result, -1.0 * score);
}

// as_typed(fts, phrases): 1 when the row holds every phrase numbered in
// `phrases` (int32s in the machine's order: MatchExpression::as_typed), the
// words as typed; 0 when it matched only through another inflection.
void as_typed(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int n, sqlite3_value** args) {
  const auto* phrases = n > 0 ? static_cast<const unsigned char*>(sqlite3_value_blob(args[0])) : nullptr;
  size_t count = phrases ? static_cast<size_t>(sqlite3_value_bytes(args[0])) / sizeof(int32_t) : 0;
  for (size_t i = 0; i < count; ++i) {
    int32_t phrase;
    std::memcpy(&phrase, phrases + i * sizeof(int32_t), sizeof(phrase));
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (phrase >= api->xPhraseCount(fts) || api->xPhraseFirst(fts, phrase, &iter, &column, &offset) != SQLITE_OK) {
      return sqlite3_result_error_code(result, SQLITE_ERROR);
    }
    if (column < 0) return sqlite3_result_int(result, 0);
  }
  sqlite3_result_int(result, 1);
}

// Makes a statement ready to run again however its last run ended.
struct Reset {
  Statement& s;
  ~Reset() { sqlite3_reset(s.stmt); }
};

std::vector<PieceSpot> spots_of(Statement& spots, Reader& reader, int64_t num) {
  spots.bind(1, num);
  Reset reset{spots};
  std::optional<std::vector<PieceSpot>> decoded;
  if (step_within(spots, reader)) decoded = decode_piece_spots(spots.blob(0));
  return decoded ? std::move(*decoded) : std::vector<PieceSpot>();
}

// The hits of each of `nums` by session number; a session left out when the
// budget ran out first.
std::unordered_map<int64_t, std::vector<SearchHit>> hits_of(Reader& reader, const std::string& match,
                                                           const std::vector<int64_t>& nums) {
  std::unordered_map<int64_t, std::vector<SearchHit>> found;
  if (nums.empty()) return found;
  std::string list;
  for (int64_t num : nums) list += (list.empty() ? "[" : ",") + std::to_string(num);
  Statement hits(reader.db.get(), kHits), spots(reader.db.get(), kPieceSpots);
  hits.bind(1, match).bind(2, list + "]");
  std::vector<std::string_view> columns(kFieldCount);
  while (step_within(hits, reader)) {
    for (int i = 0; i < kFieldCount; ++i) columns[i] = hits.text(i + 2);
    int64_t num = hits.integer(0);
    found[num] = best_hits(hits.blob(1), columns, spots_of(spots, reader, num));
  }
  return found;
}

struct Candidate {
  int64_t num;
  double score;  // higher is better
  const SessionRow* row;
  bool inflected = false;  // matched only through another inflection of a word
};

bool within(const SearchFilter& filter, const SessionRow& row) {
  std::string_view cwd = row.cwd, ended = row.ended;
  if (!filter.cwd.empty() && cwd != filter.cwd) return false;
  if (filter.ids && !filter.ids->contains(row.id)) return false;
  if (!filter.from.empty() && ended.substr(0, filter.from.size()) < filter.from) return false;
  if (!filter.to.empty() && ended.substr(0, filter.to.size()) > filter.to) return false;
  return true;
}

// The sessions matching `match` within `filter`, those that also match
// `phrase` (when not empty) boosted, the best `limit` of them after the best
// `skip`, best first; `total` is told how many matched. The sessions that
// hold the words as typed come before those that hold only other
// inflections of them. Once the budget has run out, of those ranked by then.
std::vector<Candidate> best_candidates(Reader& reader, const MatchExpression& match, size_t limit,
                                       const SearchFilter& filter, size_t* total, size_t skip = 0,
                                       const std::string& phrase = {}) {
  sqlite3* db = reader.db.get();
  const SessionRows& rows = reader.rows;
  std::vector<Candidate> candidates;
  Statement ranked(db, kRanked);
  std::vector<int32_t> as_typed(match.as_typed.begin(), match.as_typed.end());
  ranked.bind(1, match.text).bind_blob(2, std::string_view(reinterpret_cast<const char*>(as_typed.data()),
                                                           as_typed.size() * sizeof(int32_t)));
  while (step_within(ranked, reader)) {
    auto row = rows.find(ranked.integer(0));
    if (row == rows.end() || !within(filter, row->second)) continue;
    candidates.push_back(Candidate{row->first, -ranked.real(1), &row->second, ranked.integer(2) == 0});
  }
  if (!phrase.empty() && candidates.size() > 1) {
    std::unordered_map<int64_t, Candidate*> by_num(candidates.size());
    for (Candidate& c : candidates) by_num.emplace(c.num, &c);
    Statement in_a_row(db, kMatching);
    in_a_row.bind(1, phrase);
    while (step_within(in_a_row, reader)) {
      if (auto it = by_num.find(in_a_row.integer(0)); it != by_num.end()) it->second->score *= kPhraseBoost;
    }
  }
  if (total) *total = candidates.size();
  auto better = [newest = filter.newest](const Candidate& a, const Candidate& b) {
    if (newest && a.row->ended != b.row->ended) return a.row->ended > b.row->ended;
    if (a.inflected != b.inflected) return b.inflected;
    if (a.score != b.score) return a.score > b.score;
    return a.row->ended > b.row->ended;
  };
  size_t kept = std::min(skip + std::min(limit, candidates.size()), candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + kept, candidates.end(), better);
  candidates.resize(kept);
  candidates.erase(candidates.begin(), candidates.begin() + std::min(skip, kept));
  return candidates;
}

}  // namespace

namespace {

// Connections not in use, kept: opening one costs more than most searches.
// A reader is opened again when the file has been replaced (an index built
// anew) or a search failed on it.
Mutex POOL_LOCK;
std::condition_variable_any READER_FREED;
std::vector<std::unique_ptr<Reader>> IDLE GUARDED_BY(POOL_LOCK);
int TAKEN GUARDED_BY(POOL_LOCK) = 0;
int WAITING GUARDED_BY(POOL_LOCK) = 0;

// A reader for the search of `budget`, waiting for one while kReaders are in
// use; throws SearchBusy (kWaiting wait already, or the deadline passes)
// or SearchAbandoned.
std::unique_ptr<Reader> take_reader(const SearchBudget& budget) EXCLUDES(POOL_LOCK) {
  MutexLock hold(POOL_LOCK);
  if (TAKEN >= kReaders) {
    if (WAITING >= kWaiting) throw SearchBusy();
    ++WAITING;
    while (TAKEN >= kReaders) {
      Clock::time_point now = Clock::now();
      if (now >= budget.deadline) {
        --WAITING;
        throw SearchBusy();
      }
      if (budget.gone && budget.gone()) {
        --WAITING;
        throw SearchAbandoned();
      }
      READER_FREED.wait_until(POOL_LOCK, std::min(budget.deadline, now + kAskGoneEvery));
    }
    --WAITING;
  }
  ++TAKEN;
  if (IDLE.empty()) return std::make_unique<Reader>();
  std::unique_ptr<Reader> reader = std::move(IDLE.back());
  IDLE.pop_back();
  return reader;
}

void give_back(std::unique_ptr<Reader> reader) EXCLUDES(POOL_LOCK) {
  reader->budget = nullptr;
  reader->stop = Stop::none;
  {
    MutexLock hold(POOL_LOCK);
    IDLE.push_back(std::move(reader));
    --TAKEN;
  }
  READER_FREED.notify_one();
}

// The reader's connection with search_hits and session_rank registered,
// and the budget looked at between SQLite's steps; null when the index is
// missing or cannot be read.
sqlite3* connection(Reader& r) {
  ino_t file = search_db_file_id();
  if (r.db && file == r.file && (!r.unchanging || search_db_identity() == r.identity)) return r.db.get();
  r.db.reset();
  r.version = -1;
  if (file == 0) return nullptr;
  std::string identity = search_db_identity();
  Db db = open_search_db_for_reading(&r.unchanging);
  if (!db) return nullptr;
  r.identity = std::move(identity);
  fts5_api* api = fts5_api_of(db.get());
  if (!api || api->xCreateFunction(api, "search_hits", nullptr, search_hits, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "session_rank", &r, session_rank, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "as_typed", nullptr, as_typed, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  sqlite3_progress_handler(
      db.get(), kStepsBetweenLooks, [](void* reader) { return must_stop(*static_cast<Reader*>(reader)) ? 1 : 0; }, &r);
  r.db = std::move(db);
  r.file = file;
  return r.db.get();
}

// The sessions table as it is now: read again only after a write to the
// index (data_version changes with every commit of another connection); a
// session written in between is missed by one search at most.
const SessionRows& session_rows(Reader& r) {
  sqlite3* db = r.db.get();
  Statement version(db, "PRAGMA data_version");
  int64_t now = step_within(version, r) ? version.integer(0) : -1;
  if (now == r.version && now != -1) return r.rows;
  r.rows.clear();
  r.version = -1;
  Statement select(db,
                   "SELECT s.num, s.id, s.cwd, s.ended, s.n_prompts, d.sz "
                   "FROM sessions AS s LEFT JOIN fts_docsize AS d ON d.id = s.num");
  while (step_within(select, r)) {
    const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(select.stmt, 5));
    int tokens = record ? total_tokens(record, sqlite3_column_bytes(select.stmt, 5)) : -1;
    r.rows.emplace(select.integer(0), SessionRow{std::string(select.text(1)), std::string(select.text(2)),
                                                 std::string(select.text(3)), static_cast<int>(select.integer(4)),
                                                 tokens});
  }
  if (r.stop == Stop::none) r.version = now;
  return r.rows;
}

// What `read` gives on a reader of its own, or nothing (a value-made T) when
// the index is missing or a read fails: an index being built again answers
// nothing for a moment. `budget` is told when it ran out.
template <typename T, typename Read>
T read_index(const std::string& match, SearchBudget* given, Read read) {
  if (match.empty()) return T();
  SearchBudget unbounded;
  SearchBudget& budget = given ? *given : unbounded;
  std::unique_ptr<Reader> reader = take_reader(budget);
  struct GiveBack {
    std::unique_ptr<Reader>& reader;
    ~GiveBack() { give_back(std::move(reader)); }
  } give{reader};
  reader->budget = &budget;
  reader->ask_gone_at = Clock::now();
  if (!connection(*reader)) return T();
  T value{};
  try {
    value = read(*reader);
  } catch (const SearchDbError& error) {
    if (reader->stop == Stop::gone) throw SearchAbandoned();
    if (reader->stop == Stop::none) {
      reader->db.reset();
      reader->version = -1;
      // Read as it stood, the file may have been written meanwhile.
      if (error.damaged() && !reader->unchanging) search_index_damaged();
    }
  }
  if (reader->stop == Stop::ran_out) budget.ran_out = true;
  return value;
}

}  // namespace

std::vector<SearchResult> search_sessions(std::string_view query, size_t limit, const SearchFilter& filter,
                                          size_t* total, size_t skip, SearchBudget* budget) {
  if (total) *total = 0;
  MatchExpression match = match_of(query);
  return read_index<std::vector<SearchResult>>(match.text, budget, [&](Reader& reader) {
    std::vector<SearchResult> results;
    session_rows(reader);
    size_t counted = 0;
    std::vector<Candidate> best = best_candidates(reader, match, limit, filter, &counted, skip, phrase_expression(query));
    std::vector<int64_t> nums;
    for (const Candidate& c : best) nums.push_back(c.num);
    std::unordered_map<int64_t, std::vector<SearchHit>> hits = hits_of(reader, match.text, nums);
    for (const Candidate& c : best) {
      const SessionRow& row = *c.row;
      results.push_back(SearchResult{row.id, c.score, row.cwd, row.ended, row.n_prompts, std::move(hits[c.num])});
    }
    if (total) *total = counted;  // told only once the read has not failed half-way
    return results;
  });
}

namespace {

// The edit distance of a and b, adjacent letters swapped counting one (the
// optimal string alignment distance); limit + 1 once it must exceed limit.
size_t edit_distance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), now(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    now[0] = i;
    size_t row_least = now[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      now[j] = std::min({last[j] + 1, now[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) now[j] = std::min(now[j], before[j - 2] + 1);
      row_least = std::min(row_least, now[j]);
    }
    if (row_least > limit) return limit + 1;
    std::swap(before, last);
    std::swap(last, now);
  }
  return std::min(last[b.size()], limit + 1);
}

// The indexed word to put in the place of `token`, which no session holds.
std::optional<std::string> nearest_word(Reader& reader, const std::string& token) {
  size_t limit = token.size() > 5 ? 2 : 1;
  Statement words(reader.db.get(), kWordsBetween);
  words.bind(1, token.substr(0, 1));
  words.bind(2, std::string(1, static_cast<char>(token[0] + 1)));
  std::optional<std::string> best;
  size_t best_distance = limit + 1;
  int64_t best_sessions = 0;
  while (step_within(words, reader)) {
    std::string_view word = words.text(0);
    size_t distance = edit_distance(token, word, limit);
    int64_t sessions = words.integer(1);
    if (distance > limit || sessions < best_sessions) continue;
    if (sessions == best_sessions && distance >= best_distance) continue;
    best = std::string(word);
    best_distance = distance;
    best_sessions = sessions;
  }
  return best;
}

}  // namespace

std::optional<std::string> suggest_query(std::string_view query, SearchBudget* budget) {
  std::vector<QueryWord> words = plain_words(query);
  return read_index<std::optional<std::string>>(std::string(query), budget, [&](Reader& reader) -> std::optional<std::string> {
    sqlite3* db = reader.db.get();
    exec(db, kVocabulary);
    std::string suggested(query);
    bool replaced = false;
    // From the last word back, so that the places of those before hold.
    for (auto word = words.rbegin(); word != words.rend(); ++word) {
      if (word->token.size() < kShortestCorrected) continue;
      Statement held(db, kWordSessions);
      held.bind(1, word->token);
      if (step_within(held, reader) && held.integer(0) > 0) continue;
      if (std::optional<std::string> nearest = nearest_word(reader, word->token)) {
        suggested.replace(word->start, word->length, *nearest);
        replaced = true;
      }
    }
    // A word looked up only in part may have been put right wrongly.
    if (!replaced || reader.stop != Stop::none) return std::nullopt;
    return suggested;
  });
}

std::vector<std::string> rank_sessions_for_words(std::string_view question, size_t limit) {
  MatchExpression match{any_word_expression(question), {}};
  return read_index<std::vector<std::string>>(match.text, nullptr, [&](Reader& reader) {
    std::vector<std::string> ids;
    session_rows(reader);
    for (const Candidate& c : best_candidates(reader, match, limit, {}, nullptr)) ids.push_back(c.row->id);
    return ids;
  });
}

}  // namespace vellumark
