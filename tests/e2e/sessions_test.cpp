// The session list, status and detail, end to end against the real
// executable with the fake `claude`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/server_process.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The 404 body for an id with no digest, and the live entry the server builds from a registry file
// alone.
const char* kNotIndexed = R"({"error": "not indexed"})";
const char* kRegistryEntry = R"({"status": "live", "kind": "interactive", "name": null})";

// An assistant line with one tool_use block whose input holds only file_path, quoted by json_text.
std::string tool_use_line(std::string_view tool, std::string_view path) {
  return assistant_line(
      "[" + tool_use_block(tool, "{\"file_path\": " + json_text(path) + "}") + "]");
}

// Access and modification times get the same value; nanoseconds show in the served mtime as a
// fraction, 250000000 ns as .25.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names in the order the object holds them, so tests check key order; the argument must be an
// object, since object() is dereferenced unchecked.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : *object.object()) keys.push_back(member.first);
  return keys;
}

// Each test gets its own home with the fake listing program installed before any server starts.
class SessionsTest : public ::testing::Test {
 protected:
  TestHome home;

  void SetUp() override { home.install_fake_claude(); }

  // A registry file holds only sessionId, enough to make the session live.
  void write_registry(const std::string& id) const {
    write_file(home.path + "/.claude/sessions/" + id + ".json", R"({"sessionId": ")" + id + "\"}");
  }
  // Digests live in the cache as <id>.json; written before start, they are served as indexed.
  void write_digest(const std::string& id, const std::string& content) const {
    write_file(home.cache() + "/" + id + ".json", content);
  }
  // The fake leaves a file per call in its calls folder, so listing n has begun once file n
  // exists.
  bool listing_started(int n) const {
    return fs::exists(home.path + "/.fake-claude/calls/" + std::to_string(n));
  }
};

// With no transcripts the list still carries live and progress, 0 of 0 with no pass running, and a
// query changes nothing.
TEST_F(SessionsTest, EmptyIndexStillSendsLiveAndProgress) {
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  const std::string expected =
      R"({"sessions": [], "live": {}, "progress": {"done": 0, "total": 0, "indexing": false, "initial": false}})";
  for (const char* target : {"/api/sessions", "/api/sessions?x=1"}) {
    HttpReply reply = http_get(target);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK") << target;
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_EQ(reply.body, expected) << target;
  }
  EXPECT_EQ(http_get("/api/status").body,
            R"({"done": 0, "total": 0, "indexing": false, "initial": false})");
  // A trailing slash on the list route is not a route.
  EXPECT_EQ(http_get("/api/sessions/").body, R"({"error": "not found"})");
}

TEST_F(SessionsTest, ListHoldsEverySummaryWithTheMergedLiveMap) {
  home.write_transcript("p1", "a", {prompt_line("first")});
  home.write_transcript("p2", "b", {prompt_line("second")});
  write_registry("a");
  // The listing reports a busy a and an idle session with no transcript.
  home.set_fake("agents.stdout", R"([{"sessionId": "a", "state": "busy"}, {"sessionId": "elsewhere", "state": "idle"}])");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());

  std::string body = http_get("/api/sessions").body;
  std::optional<Json> reply = parse_json(body);
  ASSERT_TRUE(reply && reply->is_object()) << body;
  // Writing the parsed reply again must give the same text, so the body is in to_json_text's own
  // form.
  EXPECT_EQ(body, to_json_text(*reply)) << "not in the JSON writing form";
  EXPECT_EQ(keys_of(*reply), (std::vector<std::string>{"sessions", "live", "progress"}));
  std::vector<std::string> ids, titles;
  for (const Json& summary : *reply->get("sessions")->array()) {
    ids.emplace_back(text_of(summary.get("id")));
    titles.emplace_back(text_of(summary.get("title")));
  }
  // Sorted first, so the list's order does not matter here.
  std::sort(ids.begin(), ids.end());
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
  // a keeps its registry entry, not the listing's busy state; elsewhere, known only from the
  // listing, gets its state with null kind and name.
  EXPECT_EQ(to_json_text(*reply->get("live")),
            std::string(R"({"a": )") + kRegistryEntry +
                R"(, "elsewhere": {"status": "idle", "kind": null, "name": null}})");
  EXPECT_EQ(to_json_text(*reply->get("progress")),
            R"({"done": 2, "total": 2, "indexing": false, "initial": false})");
}

// File facts are read at request time: a path deleted after indexing says so,
// a directory has its own facts, and a path both written and edited is
// annotated in both maps with its own count.
TEST_F(SessionsTest, DetailAnnotatesWrittenAndEditedPaths) {
  const std::string whole = home.path + "/work/whole.txt";
  const std::string fraction = home.path + "/work/fraction.txt";
  const std::string deleted = home.path + "/work/deleted.txt";
  const std::string folder = home.path + "/work/folder";
  write_file(whole, "12345");
  write_file(fraction, "123");
  write_file(deleted, "gone soon");
  fs::create_directories(folder);
  // whole is written once and edited twice; deleted and folder are written once, fraction edited
  // once.
  home.write_transcript("p", "s", {prompt_line("make files"), tool_use_line("Write", whole),
                                   tool_use_line("Write", deleted), tool_use_line("Write", folder),
                                   tool_use_line("Edit", whole), tool_use_line("Edit", fraction),
                                   tool_use_line("Edit", whole)});
  write_registry("s");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());

  // Changed after indexing, so only facts read at request time can show them; folder's size is
  // taken from stat because a directory's size depends on the file system.
  fs::remove(deleted);
  set_mtime(whole, 1700000000, 0);
  set_mtime(fraction, 1700000000, 250000000);
  set_mtime(folder, 1600000000, 500000000);
  struct stat folder_status;
  ASSERT_EQ(::stat(folder.c_str(), &folder_status), 0);

  HttpReply reply = http_get("/api/session/s");
  EXPECT_EQ(reply.status, 200);
  std::optional<Json> detail = parse_json(reply.body);
  ASSERT_TRUE(detail && detail->is_object()) << reply.body;
  EXPECT_EQ(keys_of(*detail),
            (std::vector<std::string>{"id", "path", "size", "cwd", "gitBranch", "version", "started", "ended",
                                      "aiTitle", "firstPrompt", "lastPrompt", "models", "sidechain",
                                      "nMessages", "outputTokens", "tools", "prompts", "written", "edited",
                                      "commits", "nSubagents", "_stamp", "live"}));
  // A missing path has only count and exists false; mtime is seconds plus nanoseconds as a
  // fraction, 1600000000 and 500000000 ns giving 1600000000.5.
  EXPECT_EQ(to_json_text(*detail->get("written")),
            "{\"" + whole + R"(": {"count": 1, "exists": true, "size": 5, "mtime": 1700000000.0}, ")" +
                deleted + R"(": {"count": 1, "exists": false}, ")" + folder +
                R"(": {"count": 1, "exists": true, "size": )" + std::to_string(folder_status.st_size) +
                R"(, "mtime": 1600000000.5}})");
  // whole is edited twice, so its edited count is 2 while its written count stays 1.
  EXPECT_EQ(to_json_text(*detail->get("edited")),
            "{\"" + whole + R"(": {"count": 2, "exists": true, "size": 5, "mtime": 1700000000.0}, ")" +
                fraction + R"(": {"count": 1, "exists": true, "size": 3, "mtime": 1700000000.25}})");
  EXPECT_EQ(to_json_text(*detail->get("live")), kRegistryEntry);
}

// The detail comes from the digest file alone, served as stored (values and
// key order kept) even when no transcript, and so no summary, is left.
TEST_F(SessionsTest, DigestWithoutTranscriptIsStillServed) {
  write_digest("gone", R"({"id": "gone", "size": 1e2, "title": "caf\u00e9 \ud83d\ude00", "written": {}, )"
                       R"("edited": {"/no/such/path": 3}, "extra": [null, true], "_stamp": "1:2:0:0"})");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  // As served, 1e2 becomes 100.0, escapes stay as written, the bare count 3 becomes an entry with
  // exists false, and key order is kept.
  const std::string stored =
      R"({"id": "gone", "size": 100.0, "title": "caf\u00e9 \ud83d\ude00", "written": {}, )"
      R"("edited": {"/no/such/path": {"count": 3, "exists": false}}, "extra": [null, true], "_stamp": "1:2:0:0", )";

  EXPECT_EQ(http_get("/api/session/gone").body, stored + R"("live": null})");
  // No transcript means no summary: the list is empty while the detail is served.
  EXPECT_NE(http_get("/api/sessions").body.find(R"("sessions": [])"), std::string::npos);

  write_registry("gone");
  // The live entry is read per request, so a registry file added after start shows at once.
  EXPECT_EQ(http_get("/api/session/gone").body, stored + R"("live": )" + kRegistryEntry + "}");
}

// The id is the last path segment, taken undecoded.
TEST_F(SessionsTest, IdFromThePath) {
  write_digest("b", R"({"id": "b", "written": {}, "edited": {}})");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  const std::string served = R"({"id": "b", "written": {}, "edited": {}, "live": null})";
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/session/b", 200, served},
      {"/api/session/b?x=1#top", 200, served},
      {"/api/session/a/b", 200, served},
      {"/api/session/", 404, kNotIndexed},
      {"/api/session/b/", 404, kNotIndexed},
      {"/api/session/%62", 404, kNotIndexed},
      {"/api/session/b.json", 404, kNotIndexed},
      {"/api/session/nothing", 404, kNotIndexed},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
}

// A digest file that cannot be read as a digest gets no reply at all; the
// server goes on.
TEST_F(SessionsTest, UnreadableDigestEndsTheConnection) {
  // A cut-off object, an array, and a directory named like a digest each fail to read as a digest.
  write_digest("cut", R"({"id": "cu)");
  write_digest("list", R"([{"id": "list"}])");
  fs::create_directories(home.cache() + "/folder.json");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  for (const char* target : {"/api/session/cut", "/api/session/list", "/api/session/folder"}) {
    HttpReply reply = http_get(target);
    // Status 0 with empty raw is a close with no reply byte.
    EXPECT_EQ(reply.status, 0) << target;
    EXPECT_EQ(reply.raw, "") << target;
  }
  EXPECT_EQ(http_get("/api/status").status, 200);
}

// The one slow test: a listing that would answer only after its 15 s limit
// (its answer would show). While the first request's listing runs, no lock
// is held: the status answers, and a second list request gets past the copy
// of the summaries to start a listing of its own. "While it runs" is checked
// as "within 12 s of its start": a request that waited for it would come
// after 15 s, however loaded the machine.
TEST_F(SessionsTest, ListingPastItsLimitLeavesTheRegistryAndDelaysNothingElse) {
  home.write_transcript("p", "s", {prompt_line("hello")});
  write_registry("s");
  home.set_fake("agents.stdout", R"([{"sessionId": "late", "state": "idle"}])");
  // The listing sleeps 20 s, past its 15 s limit, and would report "late", which must not appear.
  home.set_fake("agents.sleep", "20");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());

  // Call 1 is the first list request's listing, waited for up to 10 s.
  Clock::time_point start = Clock::now();
  auto first = std::async(std::launch::async, [] { return http_get("/api/sessions"); });
  while (!listing_started(1) && Clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(listing_started(1));
  // 12 s after the listing's start, under its 15 s limit: anything finished before this did not
  // wait for it.
  const Clock::time_point listing_runs_until = Clock::now() + 12s;

  EXPECT_EQ(http_get("/api/status").status, 200);
  EXPECT_LT(Clock::now(), listing_runs_until) << "the status waited for the listing";

  // Calls 2 and 3 come from the second list request and the detail, in either order; both must
  // begin before the deadline.
  auto second = std::async(std::launch::async, [] { return http_get("/api/sessions"); });
  auto detail = std::async(std::launch::async, [] { return http_get("/api/session/s"); });
  while (!(listing_started(2) && listing_started(3)) && Clock::now() < listing_runs_until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(listing_started(2) && listing_started(3)) << "the other requests waited for the listing";

  HttpReply reply = first.get();
  // The first reply arrives only past the limit (at least 14 s allows clock slack), with a live
  // map from the registry alone.
  EXPECT_GE(Clock::now() - start, 14s);
  std::optional<Json> list = parse_json(reply.body);
  ASSERT_TRUE(list && list->is_object()) << reply.raw;
  EXPECT_EQ(to_json_text(*list->get("live")), std::string(R"({"s": )") + kRegistryEntry + "}");
  EXPECT_EQ(list->get("sessions")->array()->size(), 1u);

  // The second listing times out too, leaving the registry's one entry.
  EXPECT_EQ(parse_json(second.get().body)->get("live")->object()->size(), 1u);
  std::optional<Json> session = parse_json(detail.get().body);
  ASSERT_TRUE(session && session->is_object());
  EXPECT_EQ(to_json_text(*session->get("live")), kRegistryEntry);
}

// The page's routes hold what the original ones do, split so that the list
// and a session never wait on the listing of running sessions: summaries and
// digests answer while the listing is held, and the live map comes alone.
TEST_F(SessionsTest, SummariesAndDigestsAnswerWithoutTheListing) {
  home.write_transcript("p", "s", {prompt_line("hello")});
  write_registry("s");
  // A user line with a given timestamp; s gets none.
  auto dated = [](const std::string& text, const std::string& when) {
    return R"({"type": "user", "timestamp": ")" + when + R"(", "message": {"content": ")" + text + "\"}}";
  };
  home.write_transcript("p", "old", {dated("old", "2025-01-01T10:00:00Z")});
  home.write_transcript("p", "new", {dated("new", "2025-03-01T10:00:00Z")});
  home.write_transcript("p", "mid", {dated("mid", "2025-02-01T10:00:00Z")});
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  // Taken while the listing still answers at once, as references for the split routes.
  std::optional<Json> whole = parse_json(http_get("/api/sessions").body);
  std::optional<Json> session = parse_json(http_get("/api/session/s").body);
  ASSERT_TRUE(whole && session);

  // From here each listing would take 20 s, and both routes must answer in under 12 s.
  home.set_fake("agents.sleep", "20");
  Clock::time_point start = Clock::now();
  HttpReply summaries = http_get("/api/summaries");
  HttpReply digest = http_get("/api/digest/s");
  EXPECT_LT(Clock::now() - start, 12s) << "the page's routes waited for the listing";

  std::optional<Json> list = parse_json(summaries.body);
  ASSERT_TRUE(list && list->is_object()) << summaries.raw;
  // The same sessions as the list, with projectsDir and without live.
  EXPECT_EQ(keys_of(*list), (std::vector<std::string>{"sessions", "progress", "projectsDir"}));
  EXPECT_EQ(to_json_text(*list->get("sessions")), to_json_text(*whole->get("sessions")));
  EXPECT_EQ(text_of(list->get("projectsDir")), home.projects());
  // The digest route serves the detail without its final live member.
  session->object()->pop_back();  // "live", last
  EXPECT_EQ(digest.body, to_json_text(*session));
  EXPECT_EQ(http_get("/api/digest/none").body, R"({"error": "not indexed"})");

  // The first screen's worth: the newest by their end, and how many there are.
  std::optional<Json> head = parse_json(http_get("/api/summaries?first=2").body);
  ASSERT_TRUE(head && head->is_object());
  // With first, total follows sessions; first=2 gives new then mid, and s, with no time, sorts
  // after the dated ones.
  EXPECT_EQ(keys_of(*head), (std::vector<std::string>{"sessions", "total", "progress", "projectsDir"}));
  std::vector<std::string> ids;
  for (const Json& summary : *head->get("sessions")->array()) ids.emplace_back(text_of(summary.get("id")));
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid"}));  // "s", without a time, comes last
  EXPECT_EQ(to_json_text(*head->get("total")), "4");
  // A first above the count gives all 4; a non-numeric first is ignored, giving the plain
  // summaries reply.
  EXPECT_EQ(parse_json(http_get("/api/summaries?first=9").body)->get("sessions")->array()->size(), 4u);
  EXPECT_EQ(http_get("/api/summaries?first=x").body, summaries.body);

  // With no sleep, /api/live returns the live map alone, here just s from its registry file.
  home.set_fake("agents.sleep", "0");
  EXPECT_EQ(http_get("/api/live").body, std::string(R"({"live": {"s": )") + kRegistryEntry + "}}");
}

}  // namespace
}  // namespace vellumark::testing
