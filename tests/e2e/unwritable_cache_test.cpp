// A cache folder the server cannot write to, read-only or full, end to end:
// whatever can be served still is. The folder is made read-only by a bind
// mount and full by a small tmpfs, in a mount namespace of this program's
// own (root alone may make one; elsewhere the tests skip).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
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
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
  mounted.at = folder;
  FILE* f = std::fopen(filler.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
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

}  // namespace
}  // namespace vellumark::testing
