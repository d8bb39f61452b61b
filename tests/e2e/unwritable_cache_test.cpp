// A cache folder the server cannot write to, read-only or full, end to end:
// whatever can be served still is. The folder is made read-only by a bind
// mount and full by a small tmpfs, in a mount namespace of this program's
// own (root alone may make one; elsewhere the tests skip).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/json.h"
#include "support/server_process.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

// Whether this process has a mount namespace of its own, made at the first
// call; the server started by a test inherits it.
bool own_mounts() {
  static const bool made = [] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return made;
}

// A mount over a folder of the test's, undone when the test ends.
struct Mounted {
  std::string at;
  ~Mounted() {
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

void mount_read_only(const std::string& folder, Mounted& mounted) {
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  mounted.at = folder;
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
}

// A tmpfs at `folder` with room for nothing once `filler` is written.
void mount_full(const std::string& folder, const std::string& filler, Mounted& mounted) {
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
  mounted.at = folder;
  FILE* f = std::fopen(filler.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

// The stores /api/status says cannot be written, with their reasons.
std::vector<std::pair<std::string, std::string>> troubles() {
  std::vector<std::pair<std::string, std::string>> found;
  std::optional<Json> status = parse_json(http_get("/api/status").body);
  const Json* list = status ? status->get("cacheTrouble") : nullptr;
  if (!list || !list->array()) return found;
  for (const Json& trouble : *list->array()) {
    found.emplace_back(std::string(text_of(trouble.get("store"))), std::string(text_of(trouble.get("reason"))));
  }
  return found;
}

bool has_trouble(std::string_view store, std::string_view reason) {
  for (const auto& [s, r] : troubles()) {
    if (s == store && r.find(reason) != std::string::npos) return true;
  }
  return false;
}

// Waits, at most a minute, for `done`.
template <typename Done>
bool eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The ids a search for `q` finds, and whether it says it is complete.
std::pair<std::vector<std::string>, bool> search(std::string_view q) {
  std::optional<Json> reply = parse_json(http_get("/api/search?q=" + std::string(q)).body);
  std::vector<std::string> ids;
  if (!reply || !reply->get("results") || !reply->get("results")->array()) return {ids, false};
  for (const Json& result : *reply->get("results")->array()) ids.emplace_back(text_of(result.get("id")));
  std::sort(ids.begin(), ids.end());
  const Json* complete = reply->get("complete");
  const bool* said = complete ? std::get_if<bool>(&complete->value) : nullptr;
  return {ids, said && *said};
}

class UnwritableCacheTest : public ::testing::Test {
 protected:
  TestHome home;
  Mounted mounted;
  std::vector<std::string> ids{"a1", "b2", "c3"};

  void SetUp() override {
    if (!own_mounts()) GTEST_SKIP() << "needs root to make a mount namespace";
    home.install_fake_claude();
    for (const std::string& id : ids) {
      home.write_transcript("p", id, {prompt_line("fix the parser of " + id), reply_line("done with " + id)});
    }
  }

  // Every session is listed, opens, and has its conversation and export.
  void expect_every_session_served() const {
    for (const std::string& id : ids) {
      EXPECT_EQ(http_get("/api/session/" + id).status, 200) << id;
      HttpReply transcript = http_get("/api/transcript/" + id);
      ASSERT_EQ(transcript.status, 200) << id << transcript.body;
      std::optional<Json> reply = parse_json(transcript.body);
      ASSERT_TRUE(reply);
      EXPECT_EQ(integer_of(reply->get("total"), -1), 2) << id;
      EXPECT_EQ(http_get("/api/export/" + id + ".md").status, 200) << id;
    }
  }
};

TEST_F(UnwritableCacheTest, ReadOnlyCacheServesEveryConversation) {
  std::filesystem::create_directories(home.cache());
  mount_read_only(home.cache(), mounted);
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  expect_every_session_served();
}

TEST_F(UnwritableCacheTest, FullCacheServesEveryConversation) {
  std::filesystem::create_directories(home.path + "/.cache");
  mount_full(home.path + "/.cache", home.path + "/.cache/filler", mounted);
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  expect_every_session_served();
}

// What was indexed before the cache turned read-only is still found; what
// is new is listed and opens, and the status says why it is not stored.
TEST_F(UnwritableCacheTest, ReadOnlyCacheSearchesWhatWasIndexedBefore) {
  {
    ServerProcess server(home.path);
    ASSERT_TRUE(server.wait_until_searchable());
  }
  home.write_transcript("p", "d4", {prompt_line("fix the parser of d4"), reply_line("done with d4")});
  ids.push_back("d4");
  mount_read_only(home.cache(), mounted);
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  expect_every_session_served();
  EXPECT_TRUE(has_trouble("digests", "Read-only file system"));
  EXPECT_TRUE(eventually([] { return has_trouble("search index", ""); }));
  auto [found, complete] = search("parser");
  EXPECT_EQ(found, (std::vector<std::string>{"a1", "b2", "c3"}));
  EXPECT_FALSE(complete);
  EXPECT_NE(http_get("/api/search?q=parser").body.find("\"unwritable\": \""), std::string::npos);
}

// Once space returns, a reindex stores every digest and the index, and the
// status no longer names a trouble.
TEST_F(UnwritableCacheTest, FullCacheRecoversOnceSpaceReturns) {
  std::filesystem::create_directories(home.path + "/.cache");
  std::string filler = home.path + "/.cache/filler";
  mount_full(home.path + "/.cache", filler, mounted);
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  EXPECT_TRUE(eventually([] { return has_trouble("digests", "No space left on device"); }));
  EXPECT_FALSE(search("parser").second);

  std::filesystem::remove(filler);
  EXPECT_EQ(http_post("/api/reindex", "{}").status, 200);
  ASSERT_TRUE(eventually([] { return troubles().empty() && search("parser").second; }));
  for (const std::string& id : ids) EXPECT_TRUE(std::filesystem::exists(home.cache() + "/" + id + ".json")) << id;
  EXPECT_EQ(search("parser").first, ids);
}

// Something else where the index's file should be is said, and the rest of
// the cache works as ever.
TEST_F(UnwritableCacheTest, FolderInPlaceOfTheIndexIsSaid) {
  std::filesystem::create_directories(home.cache() + "/search.sqlite");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_indexed());
  expect_every_session_served();
  EXPECT_TRUE(eventually([] { return has_trouble("search index", ""); }));
  for (const std::string& id : ids) EXPECT_TRUE(std::filesystem::exists(home.cache() + "/" + id + ".json")) << id;
}

}  // namespace
}  // namespace vellumark::testing
