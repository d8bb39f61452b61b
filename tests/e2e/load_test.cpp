// Many connections at once while index passes run, a bounded run: every
// request is answered, and the server's memory settles afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 400;
constexpr int kClients = 150;
constexpr int kRequestsEach = 40;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Reads the kB count after "VmRSS:" in /proc/<pid>/status (stol skips the padding), or -1 when
// that field is absent.
long rss_kb(int pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(Load, ManyConnectionsWhilePassesRun) {
  TestHome home;
  std::string transcript = read_file(FIXTURES_DIR "/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl");
  std::vector<std::string> ids, paths;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back("load-" + std::to_string(i));
    // Sessions are spread over six project folders by i % 6, so load-7 lands in proj1.
    paths.push_back(home.projects() + "/proj" + std::to_string(i % 6) + "/" + ids.back() + ".jsonl");
    write_file(paths.back(), transcript);
  }
  // Sent whole at once, a file this size in every other raw request would
  // hold hundreds of megabytes across the clients.
  std::string large = home.path + "/large.bin";
  // 2u << 20 is 2 MiB of 'x'.
  write_file(large, std::string(2u << 20, 'x'));
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());

  std::atomic<bool> done{false};
  std::atomic<int> passes_asked{0};
  std::thread reindexer([&] {
    while (!done) {
      // Only passes the server answered with 200 are counted, so passes_asked > 0 later shows at
      // least one pass was accepted during the load.
      if (http_post("/api/reindex", "{}").status == 200) ++passes_asked;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<int> answered{0};
  // Each client records into its own vector, so the threads never share one; the main thread
  // reports them after the joins.
  std::vector<std::string> failures[kClients];
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequestsEach; ++r) {
        // n is distinct per request, 0 to 5999, and n % 5 picks the route; in case 3 an odd n
        // reads the large file, so n = 3 asks for it and n = 8 for paths[8].
        int n = c * kRequestsEach + r;
        std::string target;
        switch (n % 5) {
          case 0: target = "/api/status"; break;
          case 1: target = "/api/sessions"; break;
          case 2: target = "/api/session/" + ids[n % kSessions]; break;
          case 3: target = "/api/raw?path=" + (n % 2 ? large : paths[n % kSessions]); break;
          default: target = "/"; break;
        }
        HttpReply reply = http_get(target);
        // A session may be missing from the index before the first pass.
        bool ok = reply.status == 200 || (n % 5 == 2 && reply.status == 404);
        if (ok) ++answered;
        else failures[c].push_back(target + ": " + reply.status_line);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Set only after every client has joined, so passes keep being asked for during the whole load.
  done = true;
  reindexer.join();

  for (const auto& list : failures) {
    for (const std::string& failure : list) ADD_FAILURE() << failure;
  }
  // 150 clients × 40 requests = 6000.
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  EXPECT_GT(passes_asked.load(), 0);
  // Waits for indexing to finish, so the last session written must appear in the list.
  ASSERT_TRUE(server.wait_until_indexed());
  EXPECT_NE(http_get("/api/sessions").body.find(ids.back()), std::string::npos);

  long rss = rss_kb(server.pid);
  std::cout << "RSS after the load: " << rss / 1024 << " MB\n";
  RecordProperty("rss_after_load_kb", std::to_string(rss));
  if (!kSanitized) {
    // 100 * 1024 kB is 100 MB, the value printed above in MB.
    EXPECT_LE(rss, 100 * 1024) << "kB";
  }
}

}  // namespace
}  // namespace vellumark::testing
