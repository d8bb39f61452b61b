// What a search will do with any query: stray bytes are read as blanks, and
// (below) no query can keep the index busy for long; and with an index
// found damaged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/digest/pass.h"
#include "index/search/db.h"
#include "index/search/query.h"
#include "index/search/search.h"
#include "index/search/writer.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

using testing::prompt_line;
using testing::TestHome;
using testing::WorldGuard;

// The text is pasted into a JSON string unescaped, so it must hold no quote or backslash.
std::string prompt(const std::string& text) {
  return R"({"type": "user", "timestamp": "2025-03-01T10:00:00Z", "message": {"content": ")" + text + "\"}}";
}

std::vector<std::string> found(std::string_view query) {
  std::vector<std::string> ids;
  // Returns at most 20 ids, in the order search_sessions returns them, with an empty filter.
  for (const SearchResult& r : search_sessions(query, 20, {})) ids.push_back(r.id);
  return ids;
}

TEST(SearchLimits, ANulSeparatesWordsLikeABlank) {
  using namespace std::string_literals;
  // The "s" literals keep the embedded NUL as part of the string; a plain char literal would end
  // at it. Inside quotes the NUL becomes a blank within the phrase, giving "fix bug".
  EXPECT_EQ(match_expression("fix\0"s), R"("fix")");
  EXPECT_EQ(match_expression("fix\0bug"s), R"("fix" AND "bug")");
  EXPECT_EQ(match_expression("\"fix\0bug\" x"s), R"("fix bug" AND "x")");

  TestHome home;
  WorldGuard world(home);
  home.write_transcript("p", "s1", {prompt("fix the bug")});
  index_all();
  for (std::string query : {"fix\0"s, "\0fix"s, "fix\0bug"s, "\"fix\0the\""s}) {
    // The query's size is printed in place of the query to tell the cases apart, since their NUL
    // bytes don't print readably.
    EXPECT_EQ(found(query), std::vector<std::string>{"s1"}) << query.size();
  }
}

TEST(SearchLimits, AQueryWithinTheBoundsRunsAndOneBeyondIsToldWhy) {
  std::string words_33, words_32;
  // w0 to w31 go to words_32 and w32 to words_33. The next line prepends words_32, so words_33
  // holds 33 different words.
  for (int i = 0; i < 33; ++i) (i < 32 ? words_32 : words_33) += "w" + std::to_string(i) + " ";
  words_33 = words_32 + words_33;
  std::string a_500;
  for (int i = 0; i < 500; ++i) a_500 += "a ";
  // An empty reason means the query is within bounds. Repeats count once (the 500 "a"s, and "AB*"
  // matching "ab*" regardless of case), a quoted phrase counts its words too, and "日*" is refused
  // though it is three bytes. The prefix length is therefore counted in characters.
  const std::pair<std::string, std::string> cases[] = {
      {"fix the bug", ""},
      {a_500, ""},  // one word, given 500 times
      {words_32, ""},
      {words_33, "the search takes at most 32 different words"},
      {"\"" + words_33 + "\"", "the search takes at most 32 different words"},
      {"ab* parse* conf*", ""},
      {"ab* parse* conf* ab* AB*", ""},  // the same prefix again
      {"ab* parse* conf* sess*", "the search takes at most 3 prefix* terms"},
      {"fix a*", "a prefix* needs two letters at least"},
      {"-\"x\"*", "a prefix* needs two letters at least"},
      {"fix* 日*", "a prefix* needs two letters at least"},
  };
  for (const auto& [query, why] : cases) EXPECT_EQ(query_beyond_bounds(query), why) << query;
  EXPECT_EQ(match_expression(a_500), R"("a")");
  // Repeats that differ only in case collapse into the first spelling, and a prefix term is
  // written as "fix*" followed by *.
  EXPECT_EQ(match_expression("fix Fix FIX bug fix*"), R"("fix" AND "bug" AND "fix*" *)");
  // The retrieval never refuses: what is past the bounds is read as words or let go.
  EXPECT_EQ(any_word_expression("a* ab* cd* ef* gh*"), R"("a*" OR "ab*" * OR "cd*" * OR "ef*" * OR "gh*")");
  // Words past the 32nd are dropped, so 33 words give the same expression as 32.
  EXPECT_EQ(any_word_expression(words_33), any_word_expression(words_32));
}

// A home with one session that every query below finds.
struct OneSession {
  TestHome home;
  // home is declared first, so it is built before world and outlives it.
  WorldGuard world{home};
  OneSession() {
    home.write_transcript("p", "s1", {prompt_line("fix the websocket reconnect")});
    index_all();
  }
};

TEST(SearchLimits, ASearchPastItsDeadlineGivesWhatItHasAndSaysSo) {
  OneSession one;
  // A deadline of now has already passed at the first check. That is why nothing is returned and
  // total is reset from 99 to 0.
  SearchBudget spent{.deadline = std::chrono::steady_clock::now()};
  size_t total = 99;
  EXPECT_TRUE(search_sessions("websocket", 20, {}, &total, 0, &spent).empty());
  EXPECT_TRUE(spent.ran_out);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(suggest_query("websockte", &spent), std::nullopt);
  // The reading connection it ran on serves the next search whole.
  SearchBudget ample;
  EXPECT_EQ(found("websocket"), std::vector<std::string>{"s1"});
  EXPECT_EQ(search_sessions("websocket", 20, {}, &total, 0, &ample).size(), 1u);
  EXPECT_FALSE(ample.ran_out);
  EXPECT_EQ(total, 1u);
}

TEST(SearchLimits, ASearchWhoseAskerHasGoneStops) {
  OneSession one;
  int asked = 0;
  // Says gone at its first call. asked == 1 afterward shows the search checks once and then throws
  // SearchAbandoned.
  SearchBudget left{.gone = [&] { return ++asked > 0; }};
  EXPECT_THROW(search_sessions("websocket", 20, {}, nullptr, 0, &left), SearchAbandoned);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(found("websocket"), std::vector<std::string>{"s1"});
}

// Searches held inside the index until let go: each is kept at its first
// look at its budget.
struct HeldSearches {
  std::mutex lock;
  std::condition_variable changed;
  int held = 0;
  bool let_go = false;
  std::vector<std::thread> threads;

  void start(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        // The callback records the search as held, then blocks until let_go. It returns false, so
        // each search goes on normally once released.
        SearchBudget budget{.gone = [this] {
          std::unique_lock<std::mutex> hold(lock);
          ++held;
          changed.notify_all();
          changed.wait(hold, [this] { return let_go; });
          return false;
        }};
        search_sessions("websocket", 20, {}, nullptr, 0, &budget);
      });
    }
  }
  void wait_until_held(int n) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return held >= n; });
  }
  // Threads are released and joined before the members go. A HeldSearches must be declared after
  // its OneSession so the index outlives its searches.
  ~HeldSearches() {
    {
      std::lock_guard<std::mutex> hold(lock);
      let_go = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  }
};

TEST(SearchLimits, SearchesRunSideBySide) {
  OneSession one;
  HeldSearches slow;
  // Holding one fewer search than kReaders leaves a single reader free for found.
  slow.start(kReaders - 1);
  slow.wait_until_held(kReaders - 1);
  // One search held while it reads took every search before.
  EXPECT_EQ(found("websocket"), std::vector<std::string>{"s1"});
}

TEST(SearchLimits, SearchesPastTheWaitingRoomAreTurnedAway) {
  OneSession one;
  HeldSearches reading;
  reading.start(kReaders);
  reading.wait_until_held(kReaders);
  // Those that wait for a reader ask whether their asker has gone meanwhile.
  std::atomic<int> waiting_asked{0};
  std::vector<std::thread> waiting;
  std::atomic<bool> served_all{true};
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      bool counted = false;
      // gone may be called many times while a search waits. counted makes each thread add to
      // waiting_asked just once.
      SearchBudget budget{.gone = [&] {
        if (!counted) waiting_asked.fetch_add(1);
        counted = true;
        return false;
      }};
      if (search_sessions("websocket", 20, {}, nullptr, 0, &budget).size() != 1) served_all = false;
    });
  }
  while (waiting_asked.load() < kWaiting) std::this_thread::yield();
  EXPECT_THROW(found("websocket"), SearchBusy);
  {
    std::lock_guard<std::mutex> hold(reading.lock);
    // Released here, ahead of the destructor, so the waiting searches can finish and be joined and
    // checked before the test ends.
    reading.let_go = true;
  }
  reading.changed.notify_all();
  for (std::thread& thread : waiting) thread.join();
  EXPECT_TRUE(served_all.load());
  EXPECT_EQ(found("websocket"), std::vector<std::string>{"s1"});
}

TEST(SearchLimits, AnIndexFoundDamagedIsBuiltAgainAndIncompleteMeanwhile) {
  OneSession one;
  // The pages of the full-text index zeroed in the file, its sessions and
  // their stamps left whole: an update finds nothing to do.
  std::vector<int64_t> pages;
  int64_t page_size = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(search_db_path().c_str(), &db), SQLITE_OK);
    // Truncating the write-ahead log moves every page into the main file, so the zeroed pages
    // below are the ones the index reads.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    // dbstat lists every page of the fts_data table along with the page size.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno, pgsize FROM dbstat WHERE name = 'fts_data'", -1, &select, nullptr),
              SQLITE_OK);
    while (sqlite3_step(select) == SQLITE_ROW) {
      pages.push_back(sqlite3_column_int64(select, 0));
      page_size = sqlite3_column_int64(select, 1);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  ASSERT_FALSE(pages.empty());
  {
    std::fstream file(search_db_path(), std::ios::in | std::ios::out | std::ios::binary);
    std::string zeros(static_cast<size_t>(page_size), '\0');
    for (int64_t page : pages) {
      // Page numbers start at 1, so page p starts at byte (p − 1) × page_size.
      file.seekp((page - 1) * page_size);
      file.write(zeros.data(), page_size);
    }
  }
  // The damaged index finds nothing and clears SEARCH_COMPLETE. The next index_all rebuilds it,
  // even though the sessions' stamps alone would leave nothing to update.
  EXPECT_EQ(found("websocket"), std::vector<std::string>{});
  EXPECT_FALSE(SEARCH_COMPLETE.load());
  index_all();
  EXPECT_TRUE(SEARCH_COMPLETE.load());
  EXPECT_EQ(found("websocket"), std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace vellumark
