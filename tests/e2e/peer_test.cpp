// The server serves only its own user: another user of the machine is
// refused on every route, and takes none of its room. Run as that user
// under a limit on its processes, the server makes do with the threads it
// can have. Needs root, to act as a second user (a fixed uid with no
// account, taken with setresuid and setpriv), since root's own processes
// are not held to a process limit.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/server_process.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;

// A uid of its own for each test program, since a process limit counts
// every process of the uid on the machine.
uid_t other_user() { return 40000 + static_cast<uid_t>(::getpid() % 20000); }

// Runs `requests` in a child process as `uid`; the replies it got, one line
// of "<status> <body>" each.
std::string as_user(uid_t uid, const std::function<std::string()>& requests) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    std::string replies = requests();
    ssize_t written = ::write(channel[1], replies.data(), replies.size());
    ::_exit(written == static_cast<ssize_t>(replies.size()) ? 0 : 3);
  }
  ::close(channel[1]);
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) replies.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as uid " << uid << " failed";
  return replies;
}

std::string line_of(const HttpReply& reply) { return std::to_string(reply.status) + " " + reply.body + "\n"; }

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  }
};

// Another user's connection is closed before a byte of it is read: no
// route answers, not even with a refusal.
TEST_F(PeerTest, AnotherUserIsRefusedEverywhere) {
  TestHome home;
  std::string secret = home.path + "/secret";
  write_file(secret, "key");
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  std::string replies = as_user(other_user(), [&] {
    return line_of(http_get("/api/status")) + line_of(http_get("/api/raw?path=" + secret)) +
           line_of(http_get("/")) + line_of(http_post("/api/open", R"({"path": "/tmp"})")) +
           line_of(http_post("/api/quit", "{}"));
  });
  std::string refused = "0 \n";
  EXPECT_EQ(replies, refused + refused + refused + refused + refused);
  std::this_thread::sleep_for(1s);  // a quit that was taken ends the server by now
  EXPECT_EQ(server.wait_for_exit(0), -1);
  EXPECT_EQ(http_get("/api/raw?path=" + secret).body, "key");
}

// Another user's connections take none of the room for requests: while
// hundreds of them are held open, the server's own user is served.
TEST_F(PeerTest, AnotherUsersConnectionsTakeNoRoom) {
  TestHome home;
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  int held[2], go_on[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go_on), 0);
  pid_t child = ::fork();
  if (child == 0) {
    uid_t uid = other_user();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    std::vector<int> open;
    for (int i = 0; i < 300; ++i) {
      int fd = connect_to_server(30);
      if (fd < 0) ::_exit(3);
      open.push_back(fd);
    }
    char byte = 'h';
    if (::write(held[1], &byte, 1) != 1 || ::read(go_on[0], &byte, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(go_on[0]);
  char byte;
  ASSERT_EQ(::read(held[0], &byte, 1), 1) << "the other user's connections were not made";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(http_get("/api/status").status, 200);
  EXPECT_EQ(::write(go_on[1], &byte, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);
  ::close(go_on[1]);
}

// Under a limit on its user's processes, a request that gets no thread
// while others are served is turned away, and the server goes on.
TEST_F(PeerTest, ARequestWithoutAThreadIsTurnedAway) {
  uid_t uid = other_user();
  TestHome home;
  std::string big = home.path + "/big";
  write_file(big, std::string(16 << 20, 'x'));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
  }
  ASSERT_EQ(::chown(home.path.c_str(), uid, uid), 0);
  std::string id = std::to_string(uid);
  ServerProcess server(home.path,
                       {"--nproc=24:24", "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                        VELLUMARK_EXE},
                       {}, "/usr/bin/prlimit");
  // Once the first pass is over its threads are gone, and cannot give their
  // room to a request in the middle of the test.
  ASSERT_EQ(as_user(uid, [&] { return server.wait_until_indexed() ? "indexed" : "never indexed"; }), "indexed");
  std::string replies = as_user(uid, [&] {
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
      int fd = stall_reply("/api/raw?path=" + big);
      if (fd >= 0) stalled.push_back(fd);
    }
    std::string busy = line_of(http_get("/api/status"));
    for (int fd : stalled) ::close(fd);
    for (int tries = 0; tries < 100; ++tries) {
      HttpReply reply = http_get("/api/status");
      if (reply.status == 200) return busy + "200\n";
      std::this_thread::sleep_for(100ms);
    }
    return busy + "never served again\n";
  });
  EXPECT_EQ(replies, "503 {\"error\": \"busy\"}\n200\n");
  EXPECT_EQ(server.wait_for_exit(0), -1) << "the server ended";
}

// Under a limit on its user's processes that leaves it one thread, or a
// few, the server starts, says so, indexes every session and its text, and
// serves.
TEST_F(PeerTest, AServerWithFewThreadsIndexesAndServes) {
  constexpr int kSessions = 12;
  uid_t uid = other_user();
  std::string id = std::to_string(uid);
  for (int threads : {1, 3, 5}) {
    SCOPED_TRACE("nproc " + std::to_string(threads));
    TestHome home;
    for (int i = 0; i < kSessions; ++i) {
      home.write_transcript("-p" + std::to_string(i % 3), "s" + std::to_string(i),
                            {prompt_line("fix the login redirect, try " + std::to_string(i))});
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::chown(home.path.c_str(), uid, uid), 0);
    std::string limit = "--nproc=" + std::to_string(threads) + ":" + std::to_string(threads);
    ServerProcess server(home.path,
                         {limit, "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", VELLUMARK_EXE},
                         {}, "/usr/bin/prlimit");
    std::string replies = as_user(uid, [&] {
      if (!server.wait_until_searchable()) return std::string("never searchable");
      std::optional<Json> list = parse_json(http_get("/api/sessions").body);
      std::optional<Json> found = parse_json(http_get("/api/search?q=redirect").body);
      if (!list || !found) return std::string("unreadable replies");
      return std::to_string(list->get("sessions")->array()->size()) + " listed, " +
             to_json_text(*found->get("total")) + " found";
    });
    EXPECT_EQ(replies, std::to_string(kSessions) + " listed, " + std::to_string(kSessions) + " found");
    EXPECT_NE(server.error_output().find("start no more threads"), std::string::npos) << server.error_output();
    EXPECT_EQ(server.wait_for_exit(0), -1) << "the server ended";
  }
}

}  // namespace
}  // namespace vellumark::testing
