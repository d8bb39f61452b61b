/*
 * Tests the session search from transcript to ranked answer. Helpers build transcript lines as
 * JSON: user prompts, assistant replies, Bash tool calls and tool results. Each SearchTest writes
 * transcripts into its TestHome, then runs index_all() and checks ids, scores, hits, snippets or
 * query rewrites against what was written. Searches see only what the last index_all() pass took
 * in, so every test indexes again after changing a transcript and before asking. The fixture
 * declares home before world because members are built in declaration order and the guard is built
 * from the home.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ask/catalog.h"
#include "index/digest/digest_files.h"
#include "index/digest/pass.h"
#include "index/search/db.h"
#include "index/search/query.h"
#include "index/search/search.h"
#include "index/search/text.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

// Builds the JSON string form of text with write_json_string, so any text, quotes and non-ASCII
// included, can be placed inside the hand-built transcript lines below.
std::string json_string(std::string_view text) {
  std::string out;
  write_json_string(out, text);
  return out;
}

// Builds a user entry whose content is a plain string, with cwd /w/app. FiltersByFolderAndDate
// filters on that folder. Every prompt shares the default timestamp, so a test that needs an order
// of activity must pass t.
std::string prompt(const std::string& text, const std::string& t = "2025-03-01T10:00:00Z") {
  return R"({"type":"user","cwd":"/w/app","gitBranch":"main","timestamp":")" + t +
         R"(","message":{"role":"user","content":)" + json_string(text) + "}}";
}

// Builds an assistant entry whose content is an array holding one text block. Its default
// timestamp is one second after the prompt's.
std::string reply(const std::string& text, const std::string& t = "2025-03-01T10:00:01Z") {
  return R"({"type":"assistant","timestamp":")" + t +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":)" + json_string(text) + "}]}}";
}

// Builds an assistant tool_use block named Bash with id t1. Its command is what the search later
// labels as a "command" hit.
std::string bash(const std::string& command) {
  return R"({"type":"assistant","timestamp":"2025-03-01T10:00:02Z","message":{"role":"assistant","content":[)"
         R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":)" + json_string(command) + "}}]}}";
}

// Builds the user entry that answers tool_use t1. The error flag only switches is_error;
// HitsSayWhereTheyAreWithMarkedSnippets finds both kinds of result.
std::string tool_result(const std::string& text, bool error) {
  return R"({"type":"user","timestamp":"2025-03-01T10:00:03Z","message":{"role":"user","content":[)"
         R"({"type":"tool_result","tool_use_id":"t1","content":)" + json_string(text) +
         ",\"is_error\":" + (error ? "true" : "false") + "}]}}";
}

// Keeps the results' rank order, so comparisons check the ranking as well as membership.
std::vector<std::string> ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

// Runs a search with a limit of 20 and an empty filter. That covers every fixture that compares
// whole lists; the large fixtures read the total instead.
std::vector<std::string> found(std::string_view query) { return ids(search_sessions(query, 20, {})); }

// Gives each test a home of its own. The order of the two members matters because world is
// constructed from home.
class SearchTest : public ::testing::Test {
 protected:
  TestHome home;
  WorldGuard world{home};
};

// Each query becomes an FTS5 expression in which every word is quoted, so NEAR(, OR, title: and a
// trailing AND stay literal text. Plain words gain inflected alternatives and camelCase gains its
// split phrase. A trailing * keeps a prefix and a leading - becomes a NOT at the end. A lone
// exclusion stays a plain word, because NOT needs something on its left. Input with nothing to
// search, such as emoji, dashes, stars or empty quotes, gives an empty expression.
TEST(SearchQueryTest, ReadsEveryInputAsASafeExpression) {
  const std::pair<const char*, const char*> cases[] = {
      {"websocket", R"(("websocket" OR "websockets"))"},
      {"ws reconnect  backoff", R"("ws" AND ("reconnect" OR "reconnects") AND ("backoff" OR "backoffs"))"},
      {R"("exact phrase" word)", R"("exact phrase" AND ("word" OR "words"))"},
      {"recon* -draft", R"(("recon*" *) NOT "draft")"},
      {R"(-"old plan" new)", R"(("new") NOT "old plan")"},
      {"-only", R"("only")"},
      {R"(unclosed "quote here)", R"(("unclosed" OR "unclos" OR "unclose") AND ("quote" OR "quotes") AND ("here" OR "heres"))"},
      {"NEAR(a b) OR title:x AND", R"q("NEAR(a" AND "b)" AND "OR" AND "title:x" AND "AND")q"},
      {R"(say"hi")", R"("say" AND "hi")"},
      {"CacheEntry", R"(("CacheEntry" OR "cache entry"))"},
      {"cacheEntry* view", R"(("cacheEntry*" * OR "cache entry" *) AND ("view" OR "views"))"},
      // English words typed plainly also match their other inflections
      {"batches", R"(("batches" OR "batche" OR "batch"))"},
      {"Retries", R"(("Retries" OR "retry" OR "retrie"))"},
      {"running", R"(("running" OR "runn" OR "runne" OR "run"))"},
      // never an identifier, a capitalised word, a prefix or a phrase
      {"update_tokens HTTPS tokens2", R"("update_tokens" AND "HTTPS" AND "tokens2")"},
      {R"(tokens* "tokens")", R"("tokens*" * AND "tokens")"},
      {"ws_reconnect HTTPServer", R"("ws_reconnect" AND ("HTTPServer" OR "http server"))"},
      {"🎉 -- * \"\"", ""},
      {"", ""},
  };
  // Streams the query into the failure message so a failing row names itself.
  for (const auto& [query, expected] : cases) EXPECT_EQ(match_expression(query), expected) << query;
}

// The ranking tells the sessions holding the words as typed by FTS5's
// numbers of their phrases, which count every quoted string in the order
// it stands: camelCase parts, prefixes and excluded words included.
TEST(SearchQueryTest, NamesThePhrasesOfTheWordsAsTyped) {
  // as_typed lists only typed words that gained inflections, and excluded words are counted last
  // because their NOT stands at the end. For "ws reconnect backoff": "ws" is phrase 0 with no
  // alternative, "reconnect" is 1 and "reconnects" 2, "backoff" is 3, so the answer is {1, 3}. For
  // "-drafts retry", "retry" comes first, which makes it phrase 0.
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"batches", {0}},
      {"ws reconnect backoff", {1, 3}},
      {"CacheEntry -drafts batches retry", {2, 5}},
      {"-drafts retry", {0}},
      {"recon* \"exact words\" update_tokens Parser", {3}},
      {"-drafts", {}},
      {"cacheEntry* HTTPS", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(match_of(query).as_typed, expected) << query;
}

// Only in-prompt says "backoff" and "websocket reconnect". in-reply says websocket only inside a
// long reply, which is why it ranks below the prompt.
TEST_F(SearchTest, RanksTheSessionThatSaidItWhereItWeighs) {
  home.write_transcript("p", "in-prompt", {prompt("set up the server"), reply("done"), prompt("now tests"),
                                           prompt("add a websocket with backoff"), reply("added"),
                                           bash("git commit -m 'Add websocket reconnect with backoff'")});
  // The 400 x's lengthen the reply so that its one mention weighs less than the prompt's.
  home.write_transcript("p", "in-reply", {prompt("look at the client"),
                                          reply("The client could use a websocket some day. " +
                                                std::string(400, 'x') + " more words here")});
  home.write_transcript("p", "unrelated", {prompt("rename the css classes"), reply("renamed")});
  index_all();
  EXPECT_EQ(found("websocket"), (std::vector<std::string>{"in-prompt", "in-reply"}));
  EXPECT_EQ(found("backoff"), std::vector<std::string>{"in-prompt"});
  // The NOT removes in-prompt, which says backoff, and leaves in-reply.
  EXPECT_EQ(found("websocket -backoff"), std::vector<std::string>{"in-reply"});
  EXPECT_EQ(found("\"websocket reconnect\""), std::vector<std::string>{"in-prompt"});
  EXPECT_EQ(found("websock*"), (std::vector<std::string>{"in-prompt", "in-reply"}));
  // Each word matches a different session, and the words must all hold in one session, so nothing
  // matches.
  EXPECT_EQ(found("websocket css"), std::vector<std::string>{});
  EXPECT_EQ(found("websocket client"), std::vector<std::string>{"in-reply"});  // words from any field of one session
}

// What people type, and the session they mean first.
TEST_F(SearchTest, RankingCases) {
  home.write_transcript("p", "view", {prompt("the LayoutCacheEntryView flickers on resize")});
  home.write_transcript("p", "cache", {prompt("clear the cache"), reply("the entry is gone")});
  // the words many times, but apart; and once in a row, in a long paste
  home.write_transcript("p", "scattered", {prompt("the pool connection is slow"),
                                           reply("a connection pool was reset, then refused; reset and refused again"),
                                           prompt("is the connection refused or reset by the pool?")});
  home.write_transcript("p", "pasted", {prompt("it fails with: Error: read ECONNRESET at TCP.onStreamRead, "
                                               "the connection refused by the pool reset after 30 s " +
                                               std::string(60, 'x') + " and much more of the log around it, " +
                                               "retrying, retrying, retrying, retrying")});
  // This session holds getUser and update_token, so the getUsers and update_tokens queries below
  // show that identifiers are not given inflections.
  home.write_transcript("p", "batch", {prompt("split the upload into one batch, then getUser and update_token")});
  // The 400-letter reply makes this session longer than "batch". Its lead on "batches" therefore
  // comes from the word as typed, not from a shorter text.
  home.write_transcript("p", "batches", {prompt("the batches ran twice"), reply(std::string(400, 'y'))});
  home.write_transcript("p", "retries", {prompt("the client retries the upload")});
  home.write_transcript("p", "in-output", {prompt("run the suite"), bash("pytest"),
                                           tool_result("FAILED test_refresh_expiry_window", false)});
  // The long reply lengthens this session, so its lead over in-output comes from the word standing
  // in a prompt.
  home.write_transcript("p", "asked", {prompt("why does test_refresh_expiry_window fail?"), reply(std::string(400, 'z'))});
  index_all();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      // words in a row in the query and the text outrank the same words apart
      {"connection refused by the pool reset", {"pasted", "scattered"}},
      {"pool connection", {"scattered", "pasted"}},
      // camelCase pieces typed together match as pieces in a row
      {"CacheEntry", {"view"}},
      {"cacheEntryView", {"view"}},
      {"LayoutCacheEntryView", {"view"}},
      {"layoutcacheentryview", {"view"}},
      // an inflection of a word finds it, below the word as typed
      {"batches", {"batches", "batch"}},
      {"batch", {"batch", "batches"}},
      {"Batches", {"batches", "batch"}},
      {"-resize Batches", {"batches", "batch"}},
      {"retry upload", {"retries"}},
      // never an identifier's
      {"getUsers", {}},
      {"update_tokens", {}},
      {"\"batches\"", {"batches"}},
      // a word only a tool's output holds, below a prompt that says it
      {"test_refresh_expiry_window", {"asked", "in-output"}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(found(query), expected) << query;
}

// A compaction summary retells everything; the session where the words were
// said comes first, and the summary keeps its prompt number.
TEST_F(SearchTest, ACompactionSummaryRanksBelowTheOriginalAndKeepsItsNumber) {
  home.write_transcript("p", "original", {prompt("paint the zeppelin hangar"), reply("painted, a long reply " +
                                                                                      std::string(300, 'x'))});
  // Entry flagged isCompactSummary whose text repeats zeppelin three times. It sits between two
  // prompts and counts as prompt 2 of 3.
  std::string summary = R"({"type":"user","isCompactSummary":true,"timestamp":"2025-03-01T11:00:00Z",)"
                        R"("message":{"role":"user","content":"This session is being continued from a previous )"
                        R"(conversation. Summary: zeppelin hangar, zeppelin paint, zeppelin again."}})";
  home.write_transcript("p", "continued", {prompt("first"), summary, prompt("go on")});
  index_all();
  // original says zeppelin once and still leads the summary's three mentions.
  EXPECT_EQ(found("zeppelin"), (std::vector<std::string>{"original", "continued"}));
  // The ids filter isolates the continued session so its own hits and count can be read.
  std::vector<SearchResult> results = search_sessions("zeppelin", 20, {.ids = std::unordered_set<std::string>{"continued"}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].n_prompts, 3);
  ASSERT_FALSE(results[0].hits.empty());
  EXPECT_EQ(where_name(results[0].hits[0].where), "summary");
  EXPECT_EQ(results[0].hits[0].prompt, 2);
}

TEST_F(SearchTest, SuggestsWordsTheIndexHolds) {
  home.write_transcript("p", "k", {prompt("deploy the kubernetes cluster"), reply("the pods restarted")});
  // "kubernets" stands in j alone, while "kubernetes" stands in both k and j. kubernetz is one
  // edit from kubernets and two from kubernetes, yet the suggestion is kubernetes, so the number
  // of sessions decides.
  home.write_transcript("p", "j", {prompt("the kubernets typo once"), reply("kubernetes, kubernetes")});
  index_all();
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kubernetz deploy", "kubernetes deploy"},     // the nearest word in the most sessions
      {"deploy  clustr pods", "deploy  cluster pods"},  // only the missing word, the rest as typed
      {"pdos", "pods"},                              // letters swapped count one
      {"kubernetes deploy", std::nullopt},           // every word is there
      {"xyzzyplugh", std::nullopt},                  // nothing near
      {"clu", std::nullopt},                         // too short to correct
      {"\"clustr\" -restartd clustr*", std::nullopt},  // only plain words are corrected
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(suggest_query(query), expected) << query;
}

// The ranking keeps each session's length in memory rather than asking FTS5
// for it row by row; its scores must be bm25()'s with the same weights.
TEST_F(SearchTest, ScoresAreThoseOfFts5Bm25) {
  home.write_transcript("p", "short", {prompt("websocket backoff")});
  home.write_transcript("p", "long", {prompt("the websocket " + std::string(2000, 'y') + " websocket again"),
                                      reply("backoff and websocket and backoff"),
                                      bash("git commit -m 'websocket'")});
  home.write_transcript("p", "title", {prompt("websocket"), reply(std::string(300, 'z'))});
  // Six sessions without the searched words keep those words rare across the index, so the scores
  // to be compared are distinct and nonzero.
  for (int i = 0; i < 6; ++i) home.write_transcript("q", "other" + std::to_string(i), {prompt("unrelated words")});
  index_all();
  Db db = open_search_db_for_reading();
  ASSERT_TRUE(db);
  for (const char* query : {"websocket", "backoff websocket", "\"websocket backoff\"", "webs*", "websocket -git"}) {
    std::map<std::string, double> expected;
    // bm25() applies one weight to each fts column in order. These must be the search's own
    // weights for the scores to agree.
    Statement bm25(db.get(),
                   "SELECT sessions.id, bm25(fts, 10.0, 5.0, 3.0, 1.0, 1.0, 1.0, 1.0, 0.5) FROM fts "
                   "JOIN sessions ON sessions.num = fts.rowid WHERE fts MATCH ?1");
    bm25.bind(1, match_expression(query));
    while (bm25.step()) expected[std::string(bm25.text(0))] = -sqlite3_column_double(bm25.stmt, 1);
    std::map<std::string, double> scored;
    for (const SearchResult& result : search_sessions(query, 20, {})) scored[result.id] = result.score;
    // Every matching session must be scored; at most three of the nine match, well under the limit
    // of 20.
    ASSERT_EQ(scored.size(), expected.size()) << query;
    ASSERT_FALSE(scored.empty()) << query;
    // The tolerance is relative, 1e-12 of the score's size, which allows for sums taken in a
    // different order.
    for (const auto& [id, score] : expected) EXPECT_NEAR(scored[id], score, 1e-12 * std::abs(score)) << query << " " << id;
  }
}

// The two prompts are identical and so score equally, which leaves the timestamp alone to order
// them.
TEST_F(SearchTest, EqualMatchesComeMostRecentFirst) {
  home.write_transcript("p", "older", {prompt("tune the cache", "2025-01-01T00:00:00Z")});
  home.write_transcript("p", "newer", {prompt("tune the cache", "2025-06-01T00:00:00Z")});
  index_all();
  EXPECT_EQ(found("cache"), (std::vector<std::string>{"newer", "older"}));
}

TEST_F(SearchTest, HitsSayWhereTheyAreWithMarkedSnippets) {
  home.write_transcript("p", "s", {prompt("first"), prompt("second: fix scheduleReconnect in ws_client.ts"),
                                   prompt("third"), bash("npm run reconnect-test"),
                                   tool_result("Error: ECONNREFUSED while reconnecting", true),
                                   tool_result("reconnect appears in an ordinary result", false)});
  index_all();
  std::vector<SearchResult> results = search_sessions("reconnect", 20, {});
  ASSERT_EQ(results.size(), 1u);
  // Only the three user prompts are counted. The Bash call and the tool results are not prompts.
  EXPECT_EQ(results[0].n_prompts, 3);
  ASSERT_FALSE(results[0].hits.empty());
  const SearchHit& best = results[0].hits[0];
  EXPECT_EQ(where_name(best.where), "prompt");
  EXPECT_EQ(best.prompt, 2);
  EXPECT_EQ(best.snippet, "second: fix scheduleReconnect in ws_client.ts");
  ASSERT_EQ(best.marks.size(), 1u);
  // Marks are half-open byte ranges into the snippet. Here the mark covers the camelCase part
  // "Reconnect" inside scheduleReconnect.
  EXPECT_EQ(best.snippet.substr(best.marks[0].first, best.marks[0].second - best.marks[0].first), "Reconnect");
  std::vector<std::string> wheres;
  for (const SearchHit& hit : results[0].hits) wheres.emplace_back(where_name(hit.where));
  // The error result says "reconnecting", which neither "reconnect" nor "reconnects" matches, so
  // the one output hit comes from the ordinary result.
  EXPECT_EQ(wheres, (std::vector<std::string>{"prompt", "command", "output"}));

  // Typed whole, the identifier matches as one token, so its mark spans all of scheduleReconnect.
  const SearchHit whole = search_sessions("ScheduleReconnect", 20, {}).at(0).hits.at(0);
  ASSERT_EQ(whole.marks.size(), 1u);
  EXPECT_EQ(whole.snippet.substr(whole.marks[0].first, whole.marks[0].second - whole.marks[0].first),
            "scheduleReconnect");
  EXPECT_EQ(found("schedulereconnect"), std::vector<std::string>{"s"});
  EXPECT_EQ(found("SCHEDULE_RECONNECT"), std::vector<std::string>{"s"});
  EXPECT_EQ(found("ScheduleReconnect"), std::vector<std::string>{"s"});
  EXPECT_EQ(found("ws_client.ts"), std::vector<std::string>{"s"});
  EXPECT_EQ(found("econnrefused"), std::vector<std::string>{"s"});  // an error result
  EXPECT_EQ(found("ordinary"), std::vector<std::string>{"s"});       // an ordinary result, as output
  EXPECT_EQ(where_name(search_sessions("ordinary", 20, {}).at(0).hits.at(0).where), "output");
}

// Prompts are numbered as the digest numbers them, whatever form an entry's
// flags take and whichever of two duplicate keys comes last.
TEST_F(SearchTest, PromptNumbersAgreeWithTheDigestOnOddEntries) {
  // Both odd entries carry words that must be neither searchable nor counted, which leaves "first"
  // and "second needle" as prompts 1 and 2.
  std::string meta_as_number = prompt("meta words");
  // Inserts just after the opening brace, giving isMeta as the number 1 instead of a boolean.
  meta_as_number.insert(1, R"("isMeta":1,)");
  std::string type_given_twice = prompt("hidden words");
  // Inserts just before the closing brace, so this second "type" key comes after the entry's first
  // one.
  type_given_twice.insert(type_given_twice.size() - 1, R"(,"type":"system")");
  home.write_transcript("p", "s", {prompt("first"), meta_as_number, type_given_twice, prompt("second needle")});
  index_all();
  std::vector<SearchResult> results = search_sessions("needle", 20, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].n_prompts, 2);
  ASSERT_FALSE(results[0].hits.empty());
  EXPECT_EQ(results[0].hits[0].prompt, 2);
  EXPECT_EQ(found("meta"), std::vector<std::string>{});
  EXPECT_EQ(found("hidden"), std::vector<std::string>{});
}

TEST_F(SearchTest, SnippetsAreShortAndMarksCountUtf16Units) {
  std::string long_text = std::string(300, 'a') + " 😀 café " + "needle " + std::string(300, 'b');
  home.write_transcript("p", "s", {prompt(long_text)});
  index_all();
  std::vector<SearchResult> results = search_sessions("needle", 20, {});
  ASSERT_EQ(results.size(), 1u);
  const SearchHit& hit = results[0].hits.at(0);
  // The snippet holds at most 210 characters, and a character takes at most 4 bytes in UTF-8.
  EXPECT_LE(hit.snippet.size(), 210u * 4);
  EXPECT_TRUE(hit.snippet.starts_with("\xE2\x80\xA6"));
  ASSERT_EQ(hit.marks.size(), 1u);
  // Before the mark: "…", 42 a's, " ", 😀 (two units), " café " = 1 + 42 + 1 + 2 + 6.
  EXPECT_EQ(hit.marks[0], std::make_pair(52, 58));
}

TEST_F(SearchTest, ChangedAndDeletedTranscriptsAreFollowed) {
  std::string path = home.write_transcript("p", "a", {prompt("alpha words")});
  std::string gone = home.write_transcript("p", "b", {prompt("beta words")});
  index_all();
  EXPECT_EQ(found("alpha"), std::vector<std::string>{"a"});

  // Appends a prompt to a and deletes b's transcript. The next pass must add gamma and drop beta.
  write_file(path, read_file(path) + prompt("gamma added later") + "\n");
  fs::remove(gone);
  index_all();
  EXPECT_EQ(found("gamma"), std::vector<std::string>{"a"});
  EXPECT_EQ(found("alpha"), std::vector<std::string>{"a"});
  EXPECT_EQ(found("beta"), std::vector<std::string>{});
  // "words" was in both transcripts and is now found only in a.
  EXPECT_EQ(found("words"), std::vector<std::string>{"a"});
}

// A pass that lost its digests takes from its transcripts only the texts
// that the index does not hold at their stamps.
TEST_F(SearchTest, LostDigestsWithACurrentIndexKeepItAndFollowChanges) {
  std::string path = home.write_transcript("p", "a", {prompt("alpha words")});
  home.write_transcript("p", "b", {prompt("beta words")});
  index_all();
  fs::remove(digest_path("a"));
  fs::remove(digest_path("b"));
  write_file(path, read_file(path) + prompt("gamma added later") + "\n");
  index_all();
  // b's transcript did not change, yet its digest is written again.
  EXPECT_TRUE(fs::exists(digest_path("b")));
  EXPECT_EQ(found("gamma"), std::vector<std::string>{"a"});
  EXPECT_EQ(found("beta"), std::vector<std::string>{"b"});
  EXPECT_EQ(found("words").size(), 2u);
}

TEST_F(SearchTest, ADamagedOrForeignIndexIsBuiltAgainAndNothingElseIsTouched) {
  home.write_transcript("p", "a", {prompt("alpha words")});
  index_all();
  std::string digest = read_file(digest_path("a"));
  auto digest_time = fs::last_write_time(digest_path("a"));
  // Three damages: a file of plain text, a valid SQLite header followed by junk, and an empty
  // file.
  const std::string damages[] = {
      "not a database at all",
      std::string("SQLite format 3\0", 16) + std::string(4000, '\x7f'),
      "",
  };
  for (const std::string& damage : damages) {
    remove_search_db();
    write_file(search_db_path(), damage);
    // Before the next pass, a damaged index yields no sessions, and the search does not throw.
    EXPECT_EQ(found("alpha"), std::vector<std::string>{}) << "a damaged index answers nothing";
    index_all();
    EXPECT_EQ(found("alpha"), std::vector<std::string>{"a"}) << damage.size();
  }
  // Another format: an index whose format number differs.
  {
    Db db = open_search_db_for_writing();
    // Changing the format number alone is enough to make the reader reject the index.
    exec(db.get(), "PRAGMA user_version = 99");
  }
  EXPECT_FALSE(open_search_db_for_reading());
  index_all();
  EXPECT_TRUE(open_search_db_for_reading());
  EXPECT_EQ(found("alpha"), std::vector<std::string>{"a"});
  // The rebuild leaves the digest unchanged in both content and write time.
  EXPECT_EQ(read_file(digest_path("a")), digest);
  EXPECT_EQ(fs::last_write_time(digest_path("a")), digest_time);
}

TEST_F(SearchTest, FiltersByFolderAndDate) {
  home.write_transcript("p", "early", {prompt("deploy it", "2025-01-05T00:00:00Z")});
  home.write_transcript("p", "late", {prompt("deploy it", "2025-09-05T00:00:00Z")});
  index_all();
  // The filter's first three fields are folder, from date and to date, in that order. late is the
  // only /w/app session on or after June.
  EXPECT_EQ(ids(search_sessions("deploy", 20, {"/w/app", "2025-06-01", ""})), std::vector<std::string>{"late"});
  EXPECT_EQ(ids(search_sessions("deploy", 20, {"", "", "2025-06-01"})), std::vector<std::string>{"early"});
  EXPECT_EQ(ids(search_sessions("deploy", 20, {"/elsewhere", "", ""})), std::vector<std::string>{});
  size_t total = 0;
  // The limit cuts the list to one result, while total still counts both matches.
  EXPECT_EQ(search_sessions("deploy", 1, {}, &total).size(), 1u);
  EXPECT_EQ(total, 2u);
}

// The page asks for the next results after those it shows, and its live
// facet names the sessions it knows to run.
TEST_F(SearchTest, PagesOnAndKeepsOnlyTheNamedSessions) {
  for (const char* id : {"a", "b", "c"}) home.write_transcript("p", id, {prompt(std::string("deploy ") + id)});
  index_all();
  std::vector<std::string> all = ids(search_sessions("deploy", 20, {}));
  ASSERT_EQ(all.size(), 3u);
  size_t total = 0;
  // The fifth argument skips that many ranked results. Offset 1 with limit 2 returns ranks 2 and
  // 3.
  EXPECT_EQ(ids(search_sessions("deploy", 2, {}, &total, 1)), std::vector<std::string>(all.begin() + 1, all.end()));
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(ids(search_sessions("deploy", 2, {}, &total, 3)), std::vector<std::string>{});
  EXPECT_EQ(total, 3u) << "a page past the end still tells how many matched";
  // An id that matches nothing is simply ignored.
  SearchFilter only{.ids = std::unordered_set<std::string>{"b", "elsewhere"}};
  EXPECT_EQ(ids(search_sessions("deploy", 20, only, &total)), std::vector<std::string>{"b"});
  EXPECT_EQ(total, 1u);
  // A present but empty id set keeps nothing, which is not the same as having no set at all.
  only.ids->clear();
  EXPECT_EQ(ids(search_sessions("deploy", 20, only, &total)), std::vector<std::string>{});
}

TEST_F(SearchTest, TheNewestOrderGoesByLastActivity) {
  // Three deploys in a short prompt make old the better match. newest=true must still put new
  // first.
  home.write_transcript("p", "old", {prompt("deploy deploy deploy the thing", "2025-01-05T00:00:00Z")});
  home.write_transcript("p", "new", {prompt("deploy some long text that says much else besides", "2025-09-05T00:00:00Z")});
  index_all();
  ASSERT_EQ(found("deploy"), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(ids(search_sessions("deploy", 20, {.newest = true})), (std::vector<std::string>{"new", "old"}));
}

TEST_F(SearchTest, SubagentTextIsFoundUnderTheMainSession) {
  std::string path = home.write_transcript("p", "main", {prompt("look into it")});
  // A transcript under the session's subagents folder is indexed as part of the session itself.
  write_file(home.projects() + "/p/main/subagents/agent-1.jsonl",
             reply("the subagent found a flaky zookeeper test") + "\n");
  index_all();
  EXPECT_EQ(found("zookeeper"), std::vector<std::string>{"main"});
}

// The index is built from the texts the pass's own parse hands over, and
// rebuilt from the transcripts when it is lost: both give the same answers.
TEST_F(SearchTest, AnIndexBuiltDuringAPassMatchesOneReadAgain) {
  home.write_transcript("p", "s", {prompt("first: plan the websocket"), reply("a plan for **websocket** backoff"),
                                   bash("git commit -m 'Add websocket backoff'"),
                                   tool_result("Error: websocket closed early", true), prompt("second: websocket tests")});
  write_file(home.projects() + "/p/s/subagents/agent-1.jsonl", reply("the subagent saw a websocket leak") + "\n");
  home.write_transcript("p", "t", {prompt("unrelated websocket mention")});
  // Flattens every result and hit into strings so the two builds can be compared field by field.
  auto answers = [] {
    std::vector<std::string> seen;
    for (const SearchResult& result : search_sessions("websocket", 20, {})) {
      seen.push_back(result.id + " " + std::to_string(result.n_prompts));
      for (const SearchHit& hit : result.hits) {
        seen.push_back(std::string(where_name(hit.where)) + " " + std::to_string(hit.prompt) + " " + hit.t + " " +
                       hit.snippet);
      }
    }
    return seen;
  };
  index_all();
  std::vector<std::string> built = answers();
  // At least the result lines for s and t plus a hit apiece, so the comparison cannot pass on
  // empty answers.
  ASSERT_GE(built.size(), 4u);
  remove_search_db();
  index_all();
  EXPECT_EQ(answers(), built);
}

// Rebuilt while every digest is current, the index takes each text from its
// transcript: more of them than the readers run ahead of the writer.
TEST_F(SearchTest, ARebuildReadsEveryTranscriptAgain) {
  constexpr int kSessions = 150;
  for (int k = 0; k < kSessions; ++k) {
    home.write_transcript("p", "s" + std::to_string(k), {prompt("common marker" + std::to_string(k))});
  }
  index_all();
  remove_search_db();
  index_all();
  for (int k : {0, 1, 37, 99, kSessions - 1}) {
    EXPECT_EQ(found("marker" + std::to_string(k)), std::vector<std::string>{"s" + std::to_string(k)});
  }
  size_t total = 0;
  search_sessions("common", 1, {}, &total);
  // total counts all 150 sessions even though only one is returned.
  EXPECT_EQ(total, static_cast<size_t>(kSessions));
}

// One session id in two folders: the transcript whose digest is kept (the
// later in listing order) is the one searched.
TEST_F(SearchTest, OfOneIdInTwoFoldersTheOneWhoseDigestIsKeptIsSearched) {
  home.write_transcript("a", "same", {prompt("the walrus")});
  home.write_transcript("b", "same", {prompt("the narwhal")});
  index_all();
  // The test does not fix which folder's digest is kept. It reads the digest to learn which one it
  // was.
  std::string kept = read_file(digest_path("same"));
  bool walrus = kept.find("walrus") != std::string::npos;
  EXPECT_EQ(found(walrus ? "walrus" : "narwhal"), std::vector<std::string>{"same"});
  EXPECT_EQ(found(walrus ? "narwhal" : "walrus"), std::vector<std::string>{});
}

// A catalog past its budget is led by what the local search ranks highest
// for the question, then the newest sessions, as many as fit.
TEST_F(SearchTest, AnOversizedCatalogIsChosenBySearchThenRecency) {
  std::string filler(300, 'f');
  // 1300 sessions, each with 300 bytes of filler, push the catalog past kCatalogBudget.
  for (int i = 0; i < 1300; ++i) {
    char t[32];
    // The months run from 2 to 11 and the days from 1 to 28, so the newest sessions fall in
    // November.
    std::snprintf(t, sizeof t, "2025-%02d-%02dT00:00:00Z", 2 + i % 10, 1 + i % 28);
    home.write_transcript("p", "s" + std::to_string(i), {prompt("routine work " + filler, t)});
  }
  // Dated 2024, zebra is the oldest session, so only the search for the question can put it first.
  home.write_transcript("p", "zebra", {prompt("the zebra crossing bug " + filler, "2024-01-01T00:00:00Z")});
  index_all();

  std::string catalog = build_catalog("where did I fix the zebra thing");
  EXPECT_LE(catalog.size(), kCatalogBudget);
  // The catalog must be filled to within 1000 bytes of the budget, not cut short early.
  EXPECT_GT(catalog.size(), kCatalogBudget - 1000);
  EXPECT_TRUE(catalog.starts_with("id:zebra |")) << catalog.substr(0, 80);
  std::string second = catalog.substr(catalog.find('\n') + 1, 40);
  EXPECT_NE(second.find("| 2025-11-"), std::string::npos) << second;  // then the newest
}

}  // namespace
}  // namespace vellumark
