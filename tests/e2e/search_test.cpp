// GET /api/search end to end: its errors, and an index that survives the
// server being killed in the middle of a pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"
#include "support/server_process.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;

// Builds a prompt line with a fixed timestamp, passed to prompt_line as extra JSON member text.
std::string dated_prompt(std::string_view text) {
  return prompt_line(text, R"("timestamp": "2025-05-01T00:00:00Z")");
}

// The reply counterpart, one second later than dated_prompt's time.
std::string dated_reply(std::string_view text) {
  return reply_line(text, R"("timestamp": "2025-05-01T00:00:01Z")");
}

// The caller's query must already be URL-encoded; a body that does not parse becomes a default
// Json, so callers read an empty value instead of dereferencing an empty optional.
Json search(const std::string& query) {
  HttpReply reply = http_get("/api/search?" + query);
  std::optional<Json> body = parse_json(reply.body);
  return body ? *body : Json();
}

// Waits until a search for `query` reports a complete index; its reply.
Json search_when_complete(const std::string& query, double seconds = 60) {
  // The deadline is fixed once; each pass is one request plus a 50 ms sleep.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Json body;
  while (std::chrono::steady_clock::now() < end) {
    body = search(query);
    const Json* complete = body.get("complete");
    // Only a present, non-empty "complete" member ends the wait; a missing member or an unparsed
    // reply keeps polling.
    if (complete && complete->non_empty()) return body;
    std::this_thread::sleep_for(50ms);
  }
  // On timeout the last reply is still returned, so the caller's assertions fail on its contents.
  return body;
}

TEST(SearchEndpointTest, BadRequestsGetAClear400) {
  TestHome home;
  home.write_transcript("p", "s1", {dated_prompt("tune the websocket backoff")});
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());

  // Target and exact 400 body: missing or all-blank q (+ and %20 are spaces), non-integer, zero,
  // negative or fractional limit, a 1001-byte q, bad offsets, a one-letter prefix, four prefix
  // terms.
  const std::pair<std::string, std::string> bad[] = {
      {"/api/search", R"({"error": "missing q"})"},
      {"/api/search?q=+%20", R"({"error": "missing q"})"},
      {"/api/search?q=a&limit=abc", R"({"error": "limit must be a whole number from 1"})"},
      {"/api/search?q=a&limit=0", R"({"error": "limit must be a whole number from 1"})"},
      {"/api/search?q=a&limit=-3", R"({"error": "limit must be a whole number from 1"})"},
      {"/api/search?q=a&limit=2.5", R"({"error": "limit must be a whole number from 1"})"},
      {"/api/search?q=" + std::string(1001, 'a'), R"({"error": "q is longer than 1000 bytes"})"},
      {"/api/search?q=a&offset=-1", R"({"error": "offset must be a whole number"})"},
      {"/api/search?q=a&offset=x", R"({"error": "offset must be a whole number"})"},
      {"/api/search?q=fix+a*", R"({"error": "a prefix* needs two letters at least"})"},
      {"/api/search?q=ab*+cd*+ef*+gh*", R"({"error": "the search takes at most 3 prefix* terms"})"},
  };
  for (const auto& [target, error] : bad) {
    HttpReply reply = http_get(target);
    // Only 60 characters of the target go in a failure message, so the 1001-byte q stays short.
    EXPECT_EQ(reply.status, 400) << target.substr(0, 60);
    EXPECT_EQ(reply.body, error) << target.substr(0, 60);
  }

  // A limit past any 32-bit value is accepted, and a mixed-case query finds the lowercase prompt.
  Json found = search_when_complete("q=WebSocket&limit=99999999999");
  EXPECT_EQ(to_json_text(*found.get("total")), "1");
  EXPECT_EQ(to_json_text(*found.get("partial")), "false");
  EXPECT_EQ(text_of(found.get("results")->array()->at(0).get("id")), "s1");
  // offset=1 skips the only hit; ids keeps listed ids that exist, and a bare encoded comma matches
  // nothing.
  EXPECT_EQ(to_json_text(*search("q=websocket&offset=1").get("results")), "[]");
  EXPECT_EQ(to_json_text(*search("q=websocket&ids=s1,s2").get("total")), "1");
  EXPECT_EQ(to_json_text(*search("q=websocket&ids=%2C").get("total")), "0");
  // Text that is not valid query syntax is read as plain words.
  for (const char* odd : {"q=NEAR(%22websocket", "q=title%3Awebsocket+OR+*", "q=%22%22%22", "q=-websocket"}) {
    HttpReply reply = http_get(std::string("/api/search?") + odd);
    EXPECT_EQ(reply.status, 200) << odd;
    EXPECT_TRUE(parse_json(reply.body)) << odd;
  }
}

// 400 sessions of 20 replies of 2700 filler bytes make a pass long enough to interrupt; each final
// prompt carries a unique word0..word399.
TEST(SearchEndpointTest, AKilledPassLeavesAnIndexThatOpensAndIsMadeWhole) {
  TestHome home;
  constexpr int kSessions = 400;
  std::string filler;
  for (int i = 0; i < 100; ++i) filler += "lorem ipsum dolor sit amet ";
  for (int i = 0; i < kSessions; ++i) {
    std::vector<std::string> lines;
    for (int k = 0; k < 20; ++k) lines.push_back(dated_reply(filler));
    lines.push_back(dated_prompt("shared marker word" + std::to_string(i)));
    home.write_transcript("p", "s" + std::to_string(i), lines);
  }
  // Kills land 300 ms, then 900 ms, after serving starts, each leaving a partial index.
  for (int delay_ms : {300, 900}) {
    auto server = std::make_unique<ServerProcess>(home.path);
    ASSERT_TRUE(server->wait_until_serving());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(server->pid, SIGKILL);
    server.reset();
  }
  // The third server must open that index and finish it: all 400 match "marker" and word123
  // exactly one.
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  // Rebuilding 400 sessions takes a while in a sanitizer build on a loaded
  // machine: wait well beyond the usual minute.
  Json found = search_when_complete("q=marker&limit=1", 400);
  EXPECT_EQ(to_json_text(*found.get("total")), std::to_string(kSessions));
  EXPECT_EQ(to_json_text(*search("q=word123").get("total")), "1");
}

}  // namespace
}  // namespace vellumark::testing
