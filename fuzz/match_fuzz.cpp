// Any bytes as a search box's text, turned into FTS5 expressions as the
// search and the retrieval build them, and run against a small index with
// the search's own tokenizer and prefix index: FTS5 must accept every
// expression (a syntax error there answers a query with nothing at all).
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "index/search/query.h"
#include "index/search/tokenizer.h"

namespace {

sqlite3* open_index() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || !vellumark::register_search_tokenizer(db) ||
      sqlite3_exec(db,
                   "CREATE VIRTUAL TABLE fts USING fts5(title, prompts, tokenize='vellumark', prefix='2');"
                   "INSERT INTO fts VALUES('Fix the websocket reconnect', 'scheduleReconnect ws_reconnect "
                   "fix* \"quoted\" -draft NEAR(a b) title:x 日本語のテキスト');",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::abort();
  }
  return db;
}

void must_run(sqlite3* db, const std::string& expression) {
  if (expression.empty()) return;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rowid FROM fts WHERE fts MATCH ?1", -1, &statement, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_bind_text(statement, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "FTS5 refused %s: %s\n", expression.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
  sqlite3_finalize(statement);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sqlite3* db = open_index();
  std::string_view query(reinterpret_cast<const char*>(data), size);
  must_run(db, vellumark::match_expression(query));
  must_run(db, vellumark::any_word_expression(query));
  return 0;
}
