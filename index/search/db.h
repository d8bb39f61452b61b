// The search index's file, CACHE_DIR/search.sqlite: SQLite in WAL mode, so a
// kill at any moment leaves a file that opens (an unfinished transaction is
// rolled back on the next open), and readers never wait for the writer.
//
// Its tables and format number: ARCHITECTURE.md, "The cache folder".
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumark {

inline constexpr int kSearchFormat = 7;

// Any SQLite failure: the caller gives up the connection.
struct SearchDbError : std::runtime_error {
  explicit SearchDbError(const std::string& what, int code = SQLITE_ERROR) : std::runtime_error(what), code(code) {}
  int code;  // SQLite's primary result code
  // The file is damaged: it must be built again, as no read of it will do.
  bool damaged() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }
  // The file may well be sound, but cannot be written now: a full or
  // read-only cache, something else in its place, a lock held elsewhere.
  // Building it anew would fail the same way, and lose what it holds.
  bool unwritable() const;
};

// The store's name for common/write_trouble.h.
inline constexpr std::string_view kSearchStore = "search index";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A prepared statement, finalized when it goes.
struct Statement {
  sqlite3_stmt* stmt = nullptr;

  Statement(sqlite3* db, std::string_view sql);
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::string_view text);
  Statement& bind(int i, int64_t value);
  Statement& bind_blob(int i, std::string_view bytes);
  bool step();  // true when a row is ready; throws on failure
  void run();   // steps to the end and resets, for reuse
  int64_t integer(int column) const { return sqlite3_column_int64(stmt, column); }
  double real(int column) const { return sqlite3_column_double(stmt, column); }
  std::string_view text(int column) const;
  std::string_view blob(int column) const;
};

std::string search_db_path();

// The index file's inode number, 0 when it is missing: it changes when the
// index is built anew.
ino_t search_db_file_id();

// The inode, size and modification time of the index file and its WAL; it
// changes with any write to them. Empty when the file is missing.
std::string search_db_identity();

// Runs SQL without parameters; throws on failure.
void exec(sqlite3* db, const char* sql);

// The index ready for writing: opened, or created anew (with nothing else in
// the cache folder touched) when missing, of another format or damaged.
// Throws an unwritable() error, the file left as it is, when it cannot be
// written.
Db open_search_db_for_writing();

// The index for reading; none when it is missing or unreadable. In a cache
// that cannot be written the index is still read: as it is on the disk,
// without its log when the log cannot be opened (`unchanging` then set, as
// the connection must not outlive a write to the file).
Db open_search_db_for_reading(bool* unchanging = nullptr);

// Removes the index file and its WAL companions.
void remove_search_db();

}  // namespace vellumark
