// How the server holds up under many connections: idle ones hold no thread
// and are dropped, requests beyond its capacity are turned away at once,
// and the descriptor limit is raised at start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kCapacity = 256;  // requests the server serves at once

bool wait_for_ok(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_get("/api/status").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Connections, IdleConnectionsAreClosed) {
  TestHome home;
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to_server(60));
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "an idle connection was still open after 60 s";
    ::close(fd);
  }
}

// A runaway script's idle connections, far more than the server serves
// requests at once, leave the status served.
TEST(Connections, IdleConnectionsLeaveRequestsServed) {
  constexpr int kIdle = 1000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kIdle + 100) GTEST_SKIP() << "too few descriptors allowed";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  TestHome home;
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_to_server(60);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = http_get("/api/status");
    EXPECT_EQ(reply.status, 200) << reply.raw;
  }
  for (int fd : idle) ::close(fd);
}

TEST(Connections, BeyondCapacityAQuick503) {
  TestHome home;
  std::string big = home.path + "/big";
  write_file(big, std::string(16 << 20, 'x'));
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());
  std::vector<int> stalled;
  for (int i = 0; i < kCapacity; ++i) {
    int fd = stall_reply("/api/raw?path=" + big);
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  HttpReply busy = http_get("/api/status");
  EXPECT_EQ(busy.status_line, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(busy.body, R"({"error": "busy"})");
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(wait_for_ok(30s));
}

TEST(Connections, TheDescriptorLimitIsRaisedToTheHardOne) {
  TestHome home;
  ServerProcess server(home.path, {"--nofile=64:4096", VELLUMARK_EXE}, {}, "/usr/bin/prlimit");
  ASSERT_TRUE(server.wait_until_serving());
  std::string limits = read_file("/proc/" + std::to_string(server.pid) + "/limits");
  size_t line = limits.find("Max open files");
  ASSERT_NE(line, std::string::npos);
  std::string values = limits.substr(line + 14, limits.find('\n', line) - line - 14);
  EXPECT_EQ(values.substr(values.find_first_not_of(' '), 4), "4096") << values;
}

}  // namespace
}  // namespace vellumark::testing
