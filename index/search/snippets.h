// What a search shows of each session it finds: its best hits, each a piece
// of the session's text (a prompt, a reply, a command...) cut to a line
// around the matched words, with the words marked. Which sessions come
// first is the ranking's (session_rank, in search.cpp); this is only what is
// shown of one.
//
// It works in two steps. Inside SQLite, search_hits (an FTS5 auxiliary
// function, registered on every reading connection) finds the byte ranges
// of the row's matches by tokenizing its columns again as FTS5 did. Outside,
// best_hits groups those ranges by the piece they fall in (the spots of
// pieces.h), orders the pieces and cuts the snippets.
#pragma once

#include <string_view>
#include <vector>

#include "index/search/pieces.h"
#include "index/search/search.h"

struct Fts5ExtensionApi;
struct Fts5Context;
struct sqlite3_context;
struct sqlite3_value;

namespace vellumark {

// search_hits(fts): a blob of int32 quadruples in the machine's byte order,
// (phrase, column, start byte, end byte), a few per column at most.
void search_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**);

// The kHitsPerSession best hits of one session, from what search_hits gave
// for its row, the row's column texts (by Field) and its pieces' spots
// (sorted, as decode_piece_spots gives them). The best piece holds the most
// of the query's terms, then lies in the weightiest column, then comes
// first. A snippet begins up to 50 code points before the piece's first
// match and runs kSnippetLength code points, line breaks made blanks, with
// "…" where it cuts the piece; `marks` are in UTF-16 units of the snippet,
// as the page counts.
std::vector<SearchHit> best_hits(std::string_view quads, const std::vector<std::string_view>& columns,
                                 const std::vector<PieceSpot>& spots);

}  // namespace vellumark
