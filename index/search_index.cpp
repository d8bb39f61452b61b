/*
 * Keeps the search index in step with the transcripts an index pass meets. Each pass notes every
 * transcript in NOTES. update_search_index then takes those notes under UPDATE_LOCK and returns
 * early when the index files and their stamps are as the last update left them. Otherwise update()
 * compares the stored sessions with the notes: it drops sessions that were not noted and, through
 * a Writer, replaces those whose stamp changed, in size-bounded transactions. remember() then
 * reloads KNOWN from what was actually stored. If the open index throws, a second attempt deletes
 * the files and builds them again from the same notes.
 */
#include "index/search_index.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/search_db.h"
#include "index/search_text.h"

namespace vellumark {

std::atomic<bool> SEARCH_COMPLETE{false};

namespace {

// Sessions replaced per transaction: each one's replacement stays whole, and
// a cold build does not pay for a commit per session.
constexpr size_t kTransactionBytes = 8 << 20;

// Where to read a noted transcript, and the stamp it was noted with.
struct Source {
  std::string path, stamp;
};

std::mutex NOTES_LOCK;
std::unordered_map<std::string, Source> NOTES;  // id → transcript, of the running pass
std::mutex UPDATE_LOCK;  // also guards KNOWN and KNOWN_FILES

// Swaps in an empty map, so notes from a pass that starts while this update runs collect apart
// from it.
std::unordered_map<std::string, Source> take_notes() {
  std::lock_guard<std::mutex> lock(NOTES_LOCK);
  return std::exchange(NOTES, {});
}

// The statements are prepared from db in their default member initializers, so db must stay the
// first member, since members are set up in declaration order.
struct Writer {
  sqlite3* db;
  // The fts 'delete' command takes the old column values, read here from docs, so it must run
  // before delete_docs removes that row.
  Statement delete_fts{db,
                       "INSERT INTO fts(fts, rowid, title, prompts, commits, replies, commands, paths, context) "
                       "SELECT 'delete', num, title, prompts, commits, replies, commands, paths, context "
                       "FROM docs WHERE num = ?1"};
  Statement delete_docs{db, "DELETE FROM docs WHERE num = ?1"};
  Statement delete_pieces{db, "DELETE FROM pieces WHERE num = ?1"};
  Statement delete_session{db, "DELETE FROM sessions WHERE num = ?1"};
  Statement insert_session{db,
                           "INSERT INTO sessions(id, stamp, cwd, ended, n_prompts) VALUES(?1, ?2, ?3, ?4, ?5)"};
  Statement insert_docs{db,
                        "INSERT INTO docs(num, title, prompts, commits, replies, commands, paths, context) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"};
  Statement insert_fts{db,
                       "INSERT INTO fts(rowid, title, prompts, commits, replies, commands, paths, context) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"};
  Statement insert_piece{db,
                         "INSERT INTO pieces(num, field, start, length, \"where\", prompt, t) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"};

  void remove(int64_t num) {
    for (Statement* s : {&delete_fts, &delete_docs, &delete_pieces, &delete_session}) s->bind(1, num).run();
  }

  // Each field's pieces are joined with newlines into one column, and each piece row records where
  // it starts in that column. Two pieces "ab" and "cd" of one field give starts 0 and 3, both of
  // length 2, and the column "ab\ncd".
  void add(const std::string& id, const std::string& stamp, const SearchText& text) {
    insert_session.bind(1, id).bind(2, stamp).bind(3, text.cwd).bind(4, text.ended).bind(5, text.n_prompts).run();
    int64_t num = sqlite3_last_insert_rowid(db);
    std::string columns[kFieldCount];
    for (const SearchPiece& piece : text.pieces) {
      int field = static_cast<int>(field_of(piece.where));
      std::string& column = columns[field];
      if (!column.empty()) column += '\n';
      insert_piece.bind(1, num)
          .bind(2, field)
          .bind(3, static_cast<int64_t>(column.size()))
          .bind(4, static_cast<int64_t>(piece.text.size()))
          .bind(5, static_cast<int>(piece.where))
          .bind(6, piece.prompt)
          .bind(7, piece.t)
          .run();
      column += piece.text;
    }
    // docs and fts both use num as their key, which is the link delete_fts follows when a session
    // is removed.
    for (Statement* s : {&insert_docs, &insert_fts}) {
      s->bind(1, num);
      for (int i = 0; i < kFieldCount; ++i) s->bind(i + 2, columns[i]);
      s->run();
    }
  }
};

struct Stored {
  int64_t num;
  std::string stamp;
};

std::unordered_map<std::string, Stored> stored_sessions(sqlite3* db) {
  std::unordered_map<std::string, Stored> stored;
  Statement select(db, "SELECT id, num, stamp FROM sessions");
  while (select.step()) stored.emplace(select.text(0), Stored{select.integer(1), std::string(select.text(2))});
  return stored;
}

// The stamps the index held after the last update, while its files are as
// that update left them: a pass that changed nothing is told so without
// opening the index.
std::unordered_map<std::string, std::string> KNOWN;
std::string KNOWN_FILES;  // search_db_identity() then

// True only when the files are the ones the last update left and the notes match KNOWN exactly.
// Equal sizes, plus every note found at its stamp, mean the two sets are the same. An empty
// KNOWN_FILES, left by a failed or never-finished update, always forces the work.
bool unchanged(const std::unordered_map<std::string, Source>& notes) {
  if (KNOWN_FILES.empty() || KNOWN_FILES != search_db_identity() || notes.size() != KNOWN.size()) return false;
  for (const auto& [id, source] : notes) {
    auto known = KNOWN.find(id);
    if (known == KNOWN.end() || known->second != source.stamp) return false;
  }
  return true;
}

// Reads back what was stored, so a transcript that could not be read is absent from KNOWN and
// counts as changed next time.
void remember(sqlite3* db) {
  KNOWN.clear();
  for (auto& [id, stored] : stored_sessions(db)) KNOWN.emplace(id, std::move(stored.stamp));
}

void update(sqlite3* db, const std::unordered_map<std::string, Source>& notes) {
  std::unordered_map<std::string, Stored> stored = stored_sessions(db);
  std::vector<int64_t> removed;
  for (const auto& [id, session] : stored) {
    if (notes.count(id) == 0) removed.push_back(session.num);
  }
  // These pointers into notes stay valid because notes outlives this function.
  std::vector<const std::pair<const std::string, Source>*> changed;
  for (const auto& note : notes) {
    auto old = stored.find(note.first);
    if (old == stored.end() || old->second.stamp != note.second.stamp) changed.push_back(&note);
  }
  if (removed.empty() && changed.empty()) return;  // a warm pass writes nothing

  Writer writer{db};
  size_t pending = 0;
  exec(db, "BEGIN");
  for (int64_t num : removed) writer.remove(num);
  for (const auto* note : changed) {
    const auto& [id, source] = *note;
    std::optional<SearchText> text = read_search_text(source.path);
    // The old rows go even when the new text cannot be read, so a changed transcript never keeps
    // rows from its earlier stamp.
    if (auto old = stored.find(id); old != stored.end()) writer.remove(old->second.num);
    if (!text) continue;  // gone or unreadable: no stamp stored, so tried again next time
    writer.add(id, source.stamp, *text);
    for (const SearchPiece& piece : text->pieces) pending += piece.text.size();
    // Commits fall only between sessions, once more than 8 MiB of piece text has been written
    // since the last commit.
    if (pending > kTransactionBytes) {
      exec(db, "COMMIT; BEGIN");
      pending = 0;
    }
  }
  exec(db, "COMMIT");
}

}  // namespace

void note_for_search(const std::string& path, const std::string& id, const std::string& stamp) {
  std::lock_guard<std::mutex> lock(NOTES_LOCK);
  // A repeated id keeps the path and stamp noted last.
  NOTES.insert_or_assign(id, Source{path, stamp});
}

void update_search_index() {
  std::lock_guard<std::mutex> lock(UPDATE_LOCK);
  std::unordered_map<std::string, Source> notes = take_notes();
  if (unchanged(notes)) {
    SEARCH_COMPLETE = true;
    return;
  }
  // Cleared before any write, so a failed update leaves unchanged() unable to trust KNOWN.
  KNOWN_FILES.clear();
  // A damaged file may open and fail only later: it is then built again at
  // once, from all the notes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      // The second attempt drops the files so the build starts from nothing. If it also fails,
      // SEARCH_COMPLETE keeps its value and KNOWN_FILES stays empty.
      if (attempt == 1) remove_search_db();
      {
        Db db = open_search_db_for_writing();
        update(db.get(), notes);
        remember(db.get());
      }
      KNOWN_FILES = search_db_identity();  // once closed, as a checkpoint may write
      SEARCH_COMPLETE = true;
      return;
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vellumark
