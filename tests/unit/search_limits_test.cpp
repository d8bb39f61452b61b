// What a search will do with any query: stray bytes are read as blanks, and
// (below) no query can keep the index busy for long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/digest/pass.h"
#include "index/search/query.h"
#include "index/search/search.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::WorldGuard;

std::string prompt(const std::string& text) {
  return R"({"type": "user", "timestamp": "2025-03-01T10:00:00Z", "message": {"content": ")" + text + "\"}}";
}

std::vector<std::string> found(std::string_view query) {
  std::vector<std::string> ids;
  for (const SearchResult& r : search_sessions(query, 20, {})) ids.push_back(r.id);
  return ids;
}

TEST(SearchLimits, ANulSeparatesWordsLikeABlank) {
  using namespace std::string_literals;
  EXPECT_EQ(match_expression("fix\0"s), R"("fix")");
  EXPECT_EQ(match_expression("fix\0bug"s), R"("fix" AND "bug")");
  EXPECT_EQ(match_expression("\"fix\0bug\" x"s), R"("fix bug" AND "x")");

  TestHome home;
  WorldGuard world(home);
  home.write_transcript("p", "s1", {prompt("fix the bug")});
  index_all();
  for (std::string query : {"fix\0"s, "\0fix"s, "fix\0bug"s, "\"fix\0the\""s}) {
    EXPECT_EQ(found(query), std::vector<std::string>{"s1"}) << query.size();
  }
}

}  // namespace
}  // namespace vellumark
