// sessions_bench: how long GET /api/sessions takes on the server side.
//
//   sessions_bench [--sessions N] [--rounds R] [--no-claude]
//
// Writes N synthetic transcripts (2,000 by default) into a temporary HOME,
// with a few live registry files and a `claude` that answers its agents
// listing at once, and runs the server's first index pass in this process.
// Then it serves GET /api/sessions R times (20 by default) through the
// request frame, a Handler on a loopback connection, as the server does, and
// times each from the parsing of the request to the close of the connection
// after the whole reply was sent. Reports the best, median and worst by the
// wall clock, the median CPU time of the serving thread (on a busy machine
// only that says what the server's own work costs), the share of the live
// status map (computed alone, as often), and the reply's size. The temporary HOME is removed at the end.
// With --no-claude the server finds no `claude`, so the reply holds no agents
// listing: what the list itself costs.

#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/handler.h"
#include "common/json.h"
#include "index/digest/pass.h"
#include "index/digest/session_map.h"
#include "index/live/live_status.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string json_text(const std::string& text) {
  std::string out;
  vellumark::write_json_string(out, text);
  return out;
}

// One session as Claude Code writes it, small but with every field that the
// summary shows: two prompts (with text that needs escaping), models and
// tokens, written and edited files (an HTML report among them), a commit, an
// AI title and the last prompt.
std::string transcript(int n) {
  std::string cwd = "/Users/me/code/project-" + std::to_string(n % 30);
  std::string head = R"({"cwd": )" + json_text(cwd) + R"(, "gitBranch": "main", "version": "2.0.1", )";
  auto stamp = [&](int minute) {
    char text[40];
    std::snprintf(text, sizeof text, "\"2025-%02d-%02dT10:%02d:00.000Z\"", 1 + n % 12, 1 + n % 28, minute);
    return std::string(text);
  };
  std::string first = "Refactor the parser in module " + std::to_string(n) +
                       " so that it handles caf\xC3\xA9 names and \xF0\x9F\x9A\x80 emoji;\n"
                       "keep the old behaviour for plain ASCII input and add tests for both.";
  std::string second = "Now write a short HTML report of what changed, with a table of the files.";
  std::string report = cwd + "/reports/report-" + std::to_string(n) + ".html";
  std::string source = cwd + "/src/parser_" + std::to_string(n) + ".cpp";

  std::string lines;
  lines += head + R"("type": "user", "timestamp": )" + stamp(0) + R"(, "message": {"role": "user", "content": )" +
           json_text(first) + "}}\n";
  lines += head + R"("type": "assistant", "timestamp": )" + stamp(1) +
           R"(, "message": {"model": "claude-sonnet-4-5", "usage": {"output_tokens": )" +
           std::to_string(200 + n % 1000) + R"(}, "content": [)"
           R"({"type": "tool_use", "name": "Edit", "input": {"file_path": )" + json_text(source) + R"(}}, )"
           R"({"type": "tool_use", "name": "Bash", "input": {"command": "git commit -m \"Handle accents in parser )" +
           std::to_string(n) + R"(\""}}]}})" + "\n";
  lines += head + R"("type": "user", "timestamp": )" + stamp(2) + R"(, "message": {"role": "user", "content": )" +
           json_text(second) + "}}\n";
  lines += head + R"("type": "assistant", "timestamp": )" + stamp(3) +
           R"(, "message": {"model": "claude-opus-4-1", "usage": {"output_tokens": 900}, "content": [)"
           R"({"type": "tool_use", "name": "Write", "input": {"file_path": )" + json_text(report) + R"(}}]}})" + "\n";
  lines += R"({"type": "ai-title", "aiTitle": "Parser accents and report )" + std::to_string(n) + "\"}\n";
  lines += R"({"type": "last-prompt", "lastPrompt": )" + json_text(second) + "}\n";
  return lines;
}

std::string session_id(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "5e55%04x-0000-4000-8000-%012d", n % 0x10000, n);
  return id;
}

// The history, the registry and the fake tool under `home`.
void generate(const fs::path& home, int sessions) {
  for (int n = 0; n < sessions; ++n) {
    write_file(home / ".claude/projects" / ("-Users-me-code-project-" + std::to_string(n % 30)) /
                   (session_id(n) + ".jsonl"),
               transcript(n));
  }
  for (int n = 0; n < 3; ++n) {
    write_file(home / ".claude/sessions" / (std::to_string(1000 + n) + ".json"),
               R"({"pid": )" + std::to_string(1000 + n) + R"(, "sessionId": ")" + session_id(n) +
                   R"(", "cwd": "/Users/me/code/project-0", "startedAt": 1760000000000})");
  }
  std::string agents = "[";
  for (int n = 0; n < 5; ++n) {
    agents += std::string(n ? ", " : "") + R"({"sessionId": ")" + session_id(2 * n) +
              R"(", "state": "idle", "kind": "background", "name": "job )" + std::to_string(n) + "\"}";
  }
  agents += "]";
  fs::path claude = home / ".local/bin/claude";
  write_file(claude, "#!/bin/sh\nprintf '%s' '" + agents + "'\n");
  fs::permissions(claude, fs::perms::owner_all);
}

struct Served {
  double ms = 0;      // wall clock
  double cpu_ms = 0;  // this thread's CPU time: the server's own work
  size_t bytes = 0;
};

double thread_cpu_ms() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Serves one GET /api/sessions through a Handler on `acceptor`, timing the
// server's side: from the request's parsing to the connection's close.
Served serve_once(boost::asio::io_context& io, ip::tcp::acceptor& acceptor) {
  ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::asio::write(client, boost::asio::buffer(std::string("GET /api/sessions HTTP/1.0\r\n\r\n")));
  ip::tcp::socket server(io);
  acceptor.accept(server);

  std::string reply;
  std::thread reader([&] {
    boost::system::error_code ec;
    boost::asio::read(client, boost::asio::dynamic_buffer(reply), ec);  // to the end
  });
  Clock::time_point start = Clock::now();
  double cpu_start = thread_cpu_ms();
  {
    // The head is read on the event loop, as the server reads it.
    std::shared_ptr<vellumark::Handler> ready;
    vellumark::Handler::read_head(std::make_shared<vellumark::Handler>(std::move(server)),
                                  [&](std::shared_ptr<vellumark::Handler> handler) { ready = std::move(handler); });
    io.restart();
    io.run();
    if (ready) ready->handle();
  }
  Served served{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                thread_cpu_ms() - cpu_start, 0};
  reader.join();
  served.bytes = reply.size();
  if (reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) {
    std::fprintf(stderr, "sessions_bench: unexpected reply: %.200s\n", reply.c_str());
    std::exit(1);
  }
  return served;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool parse_options(int argc, char** argv, int& sessions, int& rounds, bool& no_claude) {
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--no-claude") == 0) {
      no_claude = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    int value = std::atoi(argv[i + 1]);
    if (value <= 0) return false;
    if (std::strcmp(argv[i], "--sessions") == 0) {
      sessions = value;
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 2000, rounds = 20;
  bool no_claude = false;
  if (!parse_options(argc, argv, sessions, rounds, no_claude)) {
    std::fprintf(stderr, "usage: sessions_bench [--sessions N] [--rounds R] [--no-claude]\n");
    return 2;
  }
  std::string home = (fs::temp_directory_path() / "sessions-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  generate(home, sessions);

  ::setenv("HOME", home.c_str(), 1);
  vellumark::set_process_limits();  // as the server sets them
  vellumark::fix_settings();
  if (!vellumark::create_cache_dir()) return 1;
  vellumark::CLAUDE_BIN = home + (no_claude ? "/.local/bin/no-claude" : "/.local/bin/claude");

  Clock::time_point pass_start = Clock::now();
  vellumark::index_all();
  double pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - pass_start).count();
  size_t indexed = vellumark::copy_summaries().size();

  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  serve_once(io, acceptor);  // warms the page cache and the allocator
  std::vector<double> total_ms, cpu_ms, live_ms;
  size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    Served served = serve_once(io, acceptor);
    total_ms.push_back(served.ms);
    cpu_ms.push_back(served.cpu_ms);
    bytes = served.bytes;
    Clock::time_point start = Clock::now();
    vellumark::Json live = vellumark::live_status();
    live_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("machine load            %.2f (1-minute average, %u cores)\n", load[0],
              std::thread::hardware_concurrency());
  std::printf("sessions indexed        %zu (first pass %.0f ms)\n", indexed, pass_ms);
  std::printf("reply                   %.2f MB\n", static_cast<double>(bytes) / (1 << 20));
  std::printf("GET /api/sessions       best %.2f ms, median %.2f ms, worst %.2f ms (%d rounds)\n",
              *std::min_element(total_ms.begin(), total_ms.end()), median(total_ms),
              *std::max_element(total_ms.begin(), total_ms.end()), rounds);
  std::printf("  CPU time on its thread median %.2f ms\n", median(cpu_ms));
  std::printf("  of which live status  median %.2f ms (registry and agents listing)\n", median(live_ms));

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
