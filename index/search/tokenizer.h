// The search index's tokenizer, registered with SQLite's FTS5 as "vellumark".
//
// Words are runs of letters and digits of any script, folded (fold.h);
// everything else separates them: blanks, punctuation, symbols, emoji. So
// snake_case, kebab-case and dotted.paths/and/folders give one token per part,
// in consecutive positions. A word in camelCase is split into its parts
// (scheduleReconnect → schedule reconnect, HTTPServer → http server), and in
// a document the whole word is also indexed at its first part's position
// (schedulereconnect). A query gives a camelCase word whole, so it finds the
// word however it was written (WebSocket finds websocket), and the parts of
// joined words in a row, which FTS5 reads as a phrase: `ws_reconnect` and
// `src/net.ts` find the identifier as written, `reconnect` finds each part.
//
// Chinese, Japanese and Korean text gives every overlapping two-character run
// (a lone character gives itself), so a phrase query finds any run inside a
// sentence without a dictionary. Words longer than kLongestWord bytes (hashes
// aside, they are pasted blobs) are left out.
#pragma once

#include <cstddef>
#include <string_view>

struct sqlite3;
struct fts5_api;

namespace vellumark {

inline constexpr size_t kLongestWord = 64;

enum class TokenizeMode { document, query };

// Receives each token with its byte range in the text; `colocated` when it
// shares the previous token's position. A non-zero result stops the run.
using TokenSink = int (*)(void* context, std::string_view token, int start, int end, bool colocated);

// Runs the rules over `text`; the first non-zero result of `sink`, else 0.
int tokenize_for_search(std::string_view text, TokenizeMode mode, void* context, TokenSink sink);

// The connection's FTS5 interface; null when FTS5 is missing.
fts5_api* fts5_api_of(sqlite3* db);

// Registers the tokenizer with the connection; false when FTS5 is missing.
bool register_search_tokenizer(sqlite3* db);

}  // namespace vellumark
