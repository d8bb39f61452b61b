// GET /api/transcript/<id> on one large generated transcript, timed on the
// server side (the endpoint's work, without the socket): the first read,
// which scans the transcript into its map, then pages at the start, the
// middle and the end once the map is kept, and the last page of a transcript
// that grows by a line before each request; then find, for words in no
// entry and for a word in every round. Goals on a 50 MB transcript, of short
// lines or of long ones: first read ≤ 300 ms, a page after it ≤ 100 ms,
// memory ≤ 100 MB while serving it; find ≤ 200 ms.
//
//   transcript_bench <HOME-dir> [--mb 50] [--runs 20] [--lines short|long|huge] [--huge-mb 300]
//
// Long lines are the shape of real transcripts with large tool results: a
// few hundred lines, one in seventy-five of 9.8 MB (a large file read, a
// long log, a pasted screenshot), the rest of up to 140 kB. Huge is the same
// with one line of --huge-mb MB more (a log of that size read whole), past
// what is read whole: memory is to stay as it is with long lines.
//
// Writes HOME/.claude/projects/-bench/<id>.jsonl (HOME should be a fresh
// folder), indexes it, then times the endpoint. The transcript is read
// through the page cache as it was just written.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/transcript_endpoint.h"
#include "index/conversation/conversation.h"
#include "index/digest/pass.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

namespace {

using namespace vellumark;
using Clock = std::chrono::steady_clock;

const char* kId = "bbbbbbbb-0000-4000-8000-000000000050";

std::string stamp_line(const std::string& type, const std::string& message, int i, const std::string& extra = "") {
  char t[40];
  std::snprintf(t, sizeof t, "2026-03-01T%02d:%02d:%02d.000Z", (i / 3600) % 24, (i / 60) % 60, i % 60);
  return "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/me/code/shop\","
         "\"sessionId\":\"" + std::string(kId) + "\",\"version\":\"2.0.1\",\"gitBranch\":\"main\",\"type\":\"" + type +
         "\",\"message\":" + message + extra + ",\"uuid\":\"u" + std::to_string(i) + "\",\"timestamp\":\"" + t + "\"}\n";
}

// A session of rounds (a prompt, a reply in Markdown, a few tool calls with
// results of a few kB, kept twice as Claude Code keeps them) to `bytes`.
std::string write_transcript(const std::filesystem::path& file, size_t bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  size_t written = 0;
  std::string output;
  for (int k = 0; k < 120; ++k) output += "src/cart/totals_" + std::to_string(k) + ".js: line " + std::to_string(k * 7) + ": total rounded\\n";
  for (int i = 0; written < bytes; ++i) {
    std::string lines;
    lines += stamp_line("user", "{\"role\":\"user\",\"content\":\"Round " + std::to_string(i) + ": the totals are off by a cent again, look at the cart\"}", i);
    lines += stamp_line("assistant",
                        "{\"model\":\"claude-opus-4-1-20250805\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":"
                        "\"## Found it\\n\\nThe total is summed in floats:\\n\\n```js\\nconst total = items.reduce((a, b) => a + b.price, 0);\\n```\\n\\n"
                        "| case | before | after |\\n| --- | --- | --- |\\n| 0.1 + 0.2 | 0.30000000000000004 | 0.30 |\\n\\nI will sum cents instead.\"}],"
                        "\"usage\":{\"output_tokens\":420}}", i);
    for (int c = 0; c < 3; ++c) {
      std::string id = "toolu_" + std::to_string(i) + "_" + std::to_string(c);
      lines += stamp_line("assistant",
                          "{\"model\":\"claude-opus-4-1-20250805\",\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"" + id +
                          "\",\"name\":\"Bash\",\"input\":{\"command\":\"grep -rn total src/cart\",\"description\":\"Find the totals\"}}]}", i);
      lines += stamp_line("user",
                          "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" + id + "\",\"content\":\"" + output + "\"}]}",
                          i, ",\"toolUseResult\":{\"stdout\":\"" + output + "\",\"stderr\":\"\",\"interrupted\":false}");
    }
    out << lines;
    written += lines.size();
  }
  return file.string();
}

// The line of round `i`'s tool result: `bytes` of log, kept twice (content
// and toolUseResult) as Claude Code keeps a file read, written a piece at a
// time so that a line of hundreds of MB costs the writer no more memory than
// a short one.
size_t write_result_line(std::ofstream& out, int i, const std::string& id, size_t bytes) {
  const std::string log_line = "2026-03-01 10:00:00 INFO cart: total rounded for order 1234\\n";
  std::string piece;
  while (piece.size() < (1u << 20)) piece += log_line;
  // Whole log lines, so that no escape is cut in two.
  size_t half = bytes / 2 - bytes / 2 % log_line.size();
  auto write_log = [&] {
    for (size_t left = half; left > 0;) {
      size_t n = std::min(left, piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  };
  std::string line = stamp_line("user",
                                "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" + id +
                                    "\",\"content\":\"@\"}]}",
                                i, ",\"toolUseResult\":{\"type\":\"text\",\"file\":{\"filePath\":\"/var/log/cart.log\",\"content\":\"@\"}}");
  size_t first = line.find('@'), second = line.find('@', first + 1);
  out << line.substr(0, first);
  write_log();
  out << line.substr(first + 1, second - first - 1);
  write_log();
  out << line.substr(second + 1);
  return line.size() - 2 + 2 * half;
}

// A transcript of `bytes` in long lines: rounds of a prompt, a reply, a call
// and its result. One round in twenty has a result (or, one time in three, a
// prompt: a pasted screenshot) of a line of about 9.8 MB. With `huge`, the
// result of round 7 makes a line of `huge` bytes more, past what is read
// whole.
std::string write_long_line_transcript(const std::filesystem::path& file, size_t bytes, size_t huge) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  constexpr size_t kBig = 9800u << 10, kSmall = 140u << 10;
  size_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    bool big = i % 20 == 5;
    bool screenshot = big && i % 60 == 5;
    std::string prompt = "\"Round " + std::to_string(i) + ": the totals are off by a cent again\"";
    if (screenshot) {
      std::string image(kBig, 'A');
      prompt = "[{\"type\":\"text\",\"text\":\"Round " + std::to_string(i) + ": look at this screenshot\"},"
               "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"" + image + "\"}}]";
    }
    std::string id = "toolu_" + std::to_string(i);
    std::string lines = stamp_line("user", "{\"role\":\"user\",\"content\":" + prompt + "}", i);
    lines += stamp_line("assistant",
                        "{\"model\":\"claude-opus-4-1-20250805\",\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":"
                        "\"Reading the log.\"}],\"usage\":{\"output_tokens\":42}}", i);
    lines += stamp_line("assistant",
                        "{\"model\":\"claude-opus-4-1-20250805\",\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"" + id +
                        "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/var/log/cart.log\"}}]}", i);
    out << lines;
    written += lines.size();
    bool huge_here = huge && i == 7;  // more than `bytes`, not part of them
    size_t result = write_result_line(out, i, id, huge_here ? huge : big && !screenshot ? kBig : kSmall);
    if (!huge_here) written += result;
  }
  return file.string();
}

// The process's peak resident memory in MB so far, writing and indexing
// the transcript included.
double peak_rss_mb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB on Linux
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double time_request(const std::string& query) {
  auto start = Clock::now();
  Reply reply = get_transcript(std::string("/api/transcript/") + kId, query);
  double ms = ms_since(start);
  if (reply.code != 200) {
    std::fprintf(stderr, "%s: %d %s\n", query.c_str(), reply.code, reply.body.substr(0, 200).c_str());
    std::exit(1);
  }
  return ms;
}

void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-34s median %7.1f ms   max %7.1f ms   (%zu runs)\n", what, times[times.size() / 2], times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: transcript_bench <HOME-dir> [--mb 50] [--runs 20] [--lines short|long|huge] [--huge-mb 300]\n");
    return 2;
  }
  size_t mb = 50;
  int runs = 20;
  std::string shape = "short";
  size_t huge_mb = 300;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mb") mb = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--lines") shape = argv[i + 1];
    if (std::string(argv[i]) == "--huge-mb") huge_mb = std::stoul(argv[i + 1]);
  }
  ::setenv("HOME", argv[1], 1);
  set_process_limits();  // as the server sets them
  fix_settings();
  create_cache_dir();
  std::filesystem::path file = std::filesystem::path(PROJECTS_DIR) / "-bench" / (std::string(kId) + ".jsonl");
  std::string path = shape == "short" ? write_transcript(file, mb << 20)
                                      : write_long_line_transcript(file, mb << 20, shape == "huge" ? huge_mb << 20 : 0);
  index_all();
  // Counted a block at a time: a huge line read whole would be the peak.
  size_t longest = 0, lines = 0, current = 0;
  {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      for (std::streamsize k = 0; k < in.gcount(); ++k) {
        if (block[static_cast<size_t>(k)] != '\n') {
          ++current;
          continue;
        }
        longest = std::max(longest, current);
        current = 0;
        ++lines;
      }
    }
  }
  std::printf("transcript: %.1f MB, %zu lines, the longest %.1f kB\n", std::filesystem::file_size(path) / 1048576.0,
              lines, longest / 1024.0);
  std::printf("peak resident before serving: %.1f MB\n", peak_rss_mb());

  double first = time_request("from=0&limit=200");
  std::shared_ptr<const ConversationMap> map = conversation_map(path);
  std::printf("entries: %lld, prompts: %zu, map: %zu lines (%.1f kB)\n", static_cast<long long>(map->total),
              map->prompt_entries.size(), map->lines.size(),
              (map->lines.size() * sizeof(ConversationMap::Line) + map->prompt_entries.size() * 8) / 1024.0);
  std::printf("%-34s %7.1f ms\n", "first read (scan + first page)", first);

  std::string middle = "from=" + std::to_string(map->total / 2) + "&limit=200";
  std::string last = "from=" + std::to_string(std::max<int64_t>(0, map->total - 200)) + "&limit=200";
  std::string prompt = "prompt=" + std::to_string(map->prompt_entries.size() * 3 / 4) + "&limit=200";
  for (auto [what, query] : {std::pair{"first page, map kept", std::string("from=0&limit=200")},
                             {"middle page, map kept", middle},
                             {"last page, map kept", last},
                             {"page at a prompt, map kept", prompt},
                             {"one whole entry (full input)", std::string("entry=") + std::to_string(map->total - 1)}}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(time_request(query));
    report(what, times);
  }
  // A session still running: a line appended before each request, whose map
  // is carried on rather than scanned again.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::ofstream(path, std::ios::app | std::ios::binary)
        << stamp_line("user", "{\"role\":\"user\",\"content\":\"one more\"}", 1000000 + i);
    times.push_back(time_request(last));
  }
  report("last page, a line appended before", times);
  for (auto [what, words] : {std::pair{"find, no match", "no%20such%20words%20here"}, {"find, a word in every round", "totals"}}) {
    std::vector<double> find_times;
    for (int i = 0; i < runs; ++i) find_times.push_back(time_request(std::string("find=") + words));
    report(what, find_times);
  }
  std::printf("peak resident: %.1f MB\n", peak_rss_mb());
  return 0;
}
