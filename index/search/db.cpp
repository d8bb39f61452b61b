#include "index/search/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "index/search/tokenizer.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

constexpr int kBusyMs = 2000;

constexpr const char* kSchema = R"sql(
CREATE TABLE sessions(num INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, stamp TEXT NOT NULL,
                      cwd TEXT NOT NULL, ended TEXT NOT NULL, n_prompts INTEGER NOT NULL);
CREATE TABLE docs(num INTEGER PRIMARY KEY, title, prompts, commits, replies, commands, paths, context, output);
CREATE TABLE pieces(num INTEGER PRIMARY KEY, spots BLOB NOT NULL);
CREATE VIRTUAL TABLE fts USING fts5(title, prompts, commits, replies, commands, paths, context, output,
                                    content='docs', content_rowid='num', tokenize='vellumark',
                                    prefix='2');
-- FTS5 writes out what it gathered as a new segment whenever it holds this
-- much, and merges segments as they pile up: at the default of 1 MB, building
-- the index of 10,000 sessions took a quarter more instructions than at 4 MB.
INSERT INTO fts(fts, rank) VALUES('hashsize', 4194304);
PRAGMA user_version = 7;  -- kSearchFormat
)sql";

[[noreturn]] void fail(sqlite3* db) {
  if (!db) throw SearchDbError("out of memory", SQLITE_NOMEM);
  std::string what = sqlite3_errmsg(db);
  // SQLite's words ("unable to open database file") do not say why.
  if (int system = sqlite3_system_errno(db); system != 0) what += std::string(": ") + std::strerror(system);
  throw SearchDbError(what, sqlite3_extended_errcode(db) & 0xff);
}

Db open_db(int flags, const std::string& name = search_db_path()) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) fail(raw);
  sqlite3_busy_timeout(raw, kBusyMs);
  if (!register_search_tokenizer(raw)) fail(raw);
  return db;
}

int user_version(sqlite3* db) {
  Statement statement(db, "PRAGMA user_version");
  return statement.step() ? static_cast<int>(statement.integer(0)) : 0;
}

// Writes go through the log, which is copied into the file once it holds
// about 4 MB, as with SQLite's default for its default page size: the
// setting counts pages, and an index made before its pages grew keeps them.
void write_through_log(sqlite3* db) {
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  int64_t page_bytes = 0;
  {
    Statement page_size(db, "PRAGMA page_size");
    if (page_size.step()) page_bytes = page_size.integer(0);
  }
  if (page_bytes > 0) exec(db, ("PRAGMA wal_autocheckpoint = " + std::to_string((4 << 20) / page_bytes)).c_str());
}

// Opens the file as it is; throws when it is not an index of this format.
Db open_existing() {
  Db db = open_db(SQLITE_OPEN_READWRITE);
  if (user_version(db.get()) != kSearchFormat) throw SearchDbError("another format", SQLITE_NOTADB);
  write_through_log(db.get());
  return db;
}

Db create_new() {
  remove_search_db();
  // SQLite would create the file open to others; its log and shared memory
  // take the file's mode, so all three stay the user's alone.
  if (!create_private_file(search_db_path()).is_open()) {
    throw SearchDbError(search_db_path() + ": " + std::strerror(errno), SQLITE_CANTOPEN);
  }
  Db db = open_db(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Set before anything is written. The sessions' texts are most of the
  // index, and with pages of 4 kB writing them through the log took a
  // quarter of the writer's time.
  exec(db.get(), "PRAGMA page_size = 65536");
  write_through_log(db.get());
  exec(db.get(), "BEGIN");
  exec(db.get(), kSchema);
  exec(db.get(), "COMMIT");
  return db;
}

// The index's path as an SQLite URI that reads the file as it stands,
// taking no lock and no log: for a cache where neither can be made.
std::string unchanging_uri() {
  std::string uri = "file:";
  for (char c : search_db_path()) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[c & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

bool SearchDbError::unwritable() const {
  switch (code) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

Statement::Statement(sqlite3* db, std::string_view sql) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) fail(db);
}

Statement& Statement::bind(int i, std::string_view text) {
  if (sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(sqlite3_db_handle(stmt));
  }
  return *this;
}

Statement& Statement::bind_blob(int i, std::string_view bytes) {
  if (sqlite3_bind_blob(stmt, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(sqlite3_db_handle(stmt));
  }
  return *this;
}

Statement& Statement::bind(int i, int64_t value) {
  if (sqlite3_bind_int64(stmt, i, value) != SQLITE_OK) fail(sqlite3_db_handle(stmt));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(sqlite3_db_handle(stmt));
}

void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

std::string_view Statement::blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return bytes ? std::string_view(bytes, sqlite3_column_bytes(stmt, column)) : std::string_view();
}

std::string_view Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return bytes ? std::string_view(bytes, sqlite3_column_bytes(stmt, column)) : std::string_view();
}

std::string search_db_path() { return CACHE_DIR + "/search.sqlite"; }

ino_t search_db_file_id() {
  struct stat st;
  return ::stat(search_db_path().c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string search_db_identity() {
  std::string identity;
  for (const char* suffix : {"", "-wal"}) {
    struct stat st;
    if (::stat((search_db_path() + suffix).c_str(), &st) != 0) {
      if (*suffix == '\0') return {};
      continue;
    }
    timespec modified = modified_time(st);
    identity += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                std::to_string(modified.tv_sec) + "." + std::to_string(modified.tv_nsec) + " ";
  }
  return identity;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

Db open_search_db_for_writing() {
  if (::access(search_db_path().c_str(), F_OK) == 0) {
    try {
      return open_existing();
    } catch (const SearchDbError& error) {
      if (error.unwritable()) throw;
      // Of another format or damaged: built again from the transcripts.
    }
  }
  return create_new();
}

Db open_search_db_for_reading(bool* unchanging) {
  for (bool as_it_stands : {false, true}) {
    try {
      // WAL readers write the shared-memory index, and SQLite reads the
      // file alone when it may not.
      Db db = as_it_stands ? open_db(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, unchanging_uri())
                           : open_db(SQLITE_OPEN_READWRITE);
      if (user_version(db.get()) != kSearchFormat) return nullptr;
      if (unchanging) *unchanging = as_it_stands;
      return db;
    } catch (const SearchDbError& error) {
      // A lock held elsewhere means a writer at work: the file is not read
      // as it stands then.
      if (!error.unwritable() || error.code == SQLITE_BUSY || error.code == SQLITE_LOCKED) return nullptr;
    }
  }
  return nullptr;
}

void remove_search_db() {
  std::string path = search_db_path();
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace vellumark
