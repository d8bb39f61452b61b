/*
 * Checks the tokenizer that feeds the search index. The helper gathers tokens through the sink
 * callback, which receives the context pointer, the token, its byte start and end in the source,
 * and a colocated flag. A nonzero return from the sink stops the run and becomes the result. The
 * table shows document mode emitting camelCase parts with the joined identifier at the first
 * part's position, while query mode emits only the joined form. It also shows folding of case and
 * accents, CJK bigrams, and the dropping of emoji, invalid bytes and overlong runs.
 */
#include "index/search/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumark {
namespace {

// The tokens of `text`, blank-separated; a token sharing the previous one's
// position is joined to it by "|".
std::string tokens(std::string_view text, TokenizeMode mode) {
  std::string out;
  tokenize_for_search(text, mode, &out, [](void* context, std::string_view token, int, int, bool colocated) {
    std::string& joined = *static_cast<std::string*>(context);
    // A colocated token shares the previous token's position, so it is joined with "|". For
    // "scheduleReconnect" this gives "schedule|schedulereconnect reconnect".
    if (!joined.empty()) joined += colocated ? "|" : " ";
    joined += token;
    // Returning zero lets tokenizing go on.
    return 0;
  });
  return out;
}

// The expected tokens of one text in each mode, in the helper's notation.
struct Case {
  const char* text;
  const char* document;
  const char* query;  // nullptr: as the document's
};

TEST(SearchTokenizerTest, FollowsTheRulesTable) {
  const Case cases[] = {
      {"plain words, Twice", "plain words twice", nullptr},
      {"ws_reconnect", "ws reconnect", nullptr},
      {"kebab-case-name", "kebab case name", nullptr},
      {"src/net/socket.ts", "src net socket ts", nullptr},
      {"scheduleReconnect", "schedule|schedulereconnect reconnect", "schedulereconnect"},
      {"HTTPServer", "http|httpserver server", "httpserver"},
      {"XMLHttpRequest", "xml|xmlhttprequest http request", "xmlhttprequest"},
      {"utf8Decode v2API", "utf8|utf8decode decode v2|v2api api", "utf8decode v2api"},
      {"SCHEDULE_RECONNECT", "schedule reconnect", nullptr},
      {"iOS", "i|ios os", "ios"},
      {"getHTTPResponse2xx", "get|gethttpresponse2xx http response2xx", "gethttpresponse2xx"},
      {"x9Y8z7 ab12CD34ef", "x9|x9y8z7 y8z7 ab12|ab12cd34ef cd34ef", "x9y8z7 ab12cd34ef"},
      {"Crème Brûlée", "creme brulee", nullptr},
      {"Cre\u0300me", "creme", nullptr},  // e followed by a combining grave
      {"ÉCOLE Ελληνικά Привет", "ecole ελληνικα привет", nullptr},
      {"ＡＢＣ１２", "abc12", nullptr},
      {"東京都に行く", "東京 京都 都に に行 行く", nullptr},
      {"日本 語", "日本 語", nullptr},
      {"用React开发", "用 react 开发", nullptr},
      {"안녕하세요", "안녕 녕하 하세 세요", nullptr},
      {"deploy 🚀 done 👍🏽 ❤️ 👨‍👩‍👧", "deploy done", nullptr},
      {"🎉🎉", "", nullptr},
      {"a\xff" "b", "a b", nullptr},  // an invalid byte separates
      {"x 0123456789012345678901234567890123456789012345678901234567890123456789 y", "x y", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens(c.text, TokenizeMode::document), c.document) << c.text;
    EXPECT_EQ(tokens(c.text, TokenizeMode::query), c.query ? c.query : c.document) << c.text;
  }
}

// Tokens are lowercased and folded, but their offsets point into the original text, so the slices
// keep "É", the capitals and the camelCase parts.
TEST(SearchTokenizerTest, GivesByteRangesOfTheOriginalText) {
  std::string text = "go Écoles scheduleReconnect getHTTPResponse2xx 東京都";
  std::vector<std::string> seen;
  struct Context {
    std::string_view text;
    std::vector<std::string>* seen;
  } context{text, &seen};
  tokenize_for_search(text, TokenizeMode::document, &context,
                      [](void* p, std::string_view, int start, int end, bool) {
                        auto* c = static_cast<Context*>(p);
                        c->seen->emplace_back(c->text.substr(start, end - start));
                        return 0;
                      });
  EXPECT_EQ(seen, (std::vector<std::string>{"go", "Écoles", "schedule", "scheduleReconnect", "Reconnect", "get",
                                            "getHTTPResponse2xx", "HTTP", "Response2xx", "東京", "京都"}));
}

TEST(SearchTokenizerTest, StopsWhenTheSinkSaysSo) {
  int calls = 0;
  int rc = tokenize_for_search("one two three", TokenizeMode::document, &calls,
                               [](void* p, std::string_view, int, int, bool) {
                                 // Returns 7 on the second call, so tokenizing stops there with 7
                                 // as its result.
                                 return ++*static_cast<int*>(p) == 2 ? 7 : 0;
                               });
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vellumark
