// index_bench: times index passes over the history under a HOME directory.
//
//   index_bench <HOME-dir> [--warm-runs N] [--workers W]
//
// First the read limit: every transcript and subagent transcript read with
// plain read() calls into one buffer, from the page cache, on one core: the
// floor under any pass, measured in the same run so that the figures of a
// busy machine can be read as ratios to it.
//
// Then the parse limit: every line of the same files through the JSON parser
// the passes use (invalid lines given their second chance as in a pass), on
// one core, with nothing taken from the lines: the CPU time of a cold pass
// cannot fall below it however its own work is cut.
//
// Then a cold pass: the digest files in HOME/.cache/vellumark are removed,
// so every transcript is parsed and its digest written. Then warm passes
// with nothing changed, where every session is a hit; the best and the
// median are reported, for passes in this process (the summaries already in
// memory) and for new processes (from the process's start to the pass's
// end: what a server start costs before the history is listed). Reports bytes read (transcripts and subagent
// transcripts), MB/s and sessions/s, and the peak RSS after the cold pass and
// at the end. The files are read through the page cache as the generator left
// it, so the cold pass measures the indexer, not the disk. Each pass is timed
// by the wall clock and by the process's CPU clock: on a busy machine only the
// CPU figures say what one core does. MB means 2^20 bytes.
//
// --workers sets the pass's worker threads (default: one per core).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "index/digest/pass.h"
#include "index/digest/session_map.h"
#include "index/transcript/entries.h"
#include "index/transcript/listing.h"
#include "platform/file_times.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
using vellumark::CACHE_DIR;

constexpr double kMB = 1 << 20;
constexpr int64_t kFirstScreen = 50;  // rows, more than a tall window shows

struct History {
  size_t transcripts = 0, subagents = 0;
  uint64_t bytes = 0;
  std::vector<std::string> files;
};

uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

History measure_history() {
  History history;
  for (const std::string& path : vellumark::list_transcripts(vellumark::PROJECTS_DIR)) {
    ++history.transcripts;
    history.bytes += size_of(path);
    history.files.push_back(path);
    for (const std::string& subagent : vellumark::list_subagent_transcripts(path)) {
      ++history.subagents;
      history.bytes += size_of(subagent);
      history.files.push_back(subagent);
    }
  }
  return history;
}

// The digest files, each with its modification time in nanoseconds.
std::map<std::string, int64_t> digest_files() {
  std::map<std::string, int64_t> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(CACHE_DIR, ec)) {
    if (entry.path().extension() != ".json") continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) == 0) {
      timespec modified = vellumark::modified_time(st);
      files[entry.path().string()] = modified.tv_sec * 1000000000LL + modified.tv_nsec;
    }
  }
  return files;
}

double peak_rss_mb() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024 / kMB;  // ru_maxrss is in KiB on Linux
}

double seconds_on(clockid_t clock) {
  timespec now;
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct PassTime {
  double wall = 0, cpu = 0;
  long faults = 0;  // page faults that needed no disk, most of them fresh memory's
};

long page_faults() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

PassTime timed_pass(unsigned workers) {
  double wall = seconds_on(CLOCK_MONOTONIC), cpu = seconds_on(CLOCK_PROCESS_CPUTIME_ID);
  long faults = page_faults();
  vellumark::index_all(workers);
  return {seconds_on(CLOCK_MONOTONIC) - wall, seconds_on(CLOCK_PROCESS_CPUTIME_ID) - cpu, page_faults() - faults};
}

// Every byte of the history through read() into one 1 MB buffer.
PassTime read_limit(const History& history) {
  static char buffer[1 << 20];
  double wall = seconds_on(CLOCK_MONOTONIC), cpu = seconds_on(CLOCK_PROCESS_CPUTIME_ID);
  for (const std::string& file : history.files) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  return {seconds_on(CLOCK_MONOTONIC) - wall, seconds_on(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

PassTime parse_limit(const History& history) {
  double wall = seconds_on(CLOCK_MONOTONIC), cpu = seconds_on(CLOCK_PROCESS_CPUTIME_ID);
  long faults = page_faults();
  for (const std::string& file : history.files) vellumark::read_entries(file, [](simdjson::dom::object) {});
  return {seconds_on(CLOCK_MONOTONIC) - wall, seconds_on(CLOCK_PROCESS_CPUTIME_ID) - cpu, page_faults() - faults};
}

// A warm pass in a new process: this program run with --one-pass, timed from
// its spawn to its exit, by the wall clock and by the child's CPU clock.
PassTime pass_in_new_process(const char* self, const char* home, unsigned workers) {
  std::string worker_text = std::to_string(workers);
  const char* args[] = {self, home, "--one-pass", worker_text.c_str(), nullptr};
  rusage before, after;
  ::getrusage(RUSAGE_CHILDREN, &before);
  double wall = seconds_on(CLOCK_MONOTONIC);
  pid_t pid;
  if (::posix_spawn(&pid, self, nullptr, nullptr, const_cast<char**>(args), environ) != 0) std::exit(1);
  int status;
  ::waitpid(pid, &status, 0);
  wall = seconds_on(CLOCK_MONOTONIC) - wall;
  ::getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
  return {wall, cpu};
}

struct Figures {
  double best = 0, median = 0;
};

Figures figures(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int warm_runs = 9;
  unsigned workers = 0;
  bool one_pass = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--warm-runs") == 0) warm_runs = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--workers") == 0) workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--one-pass") == 0) one_pass = true, workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else warm_runs = 0;
  }
  if (argc < 2 || argc % 2 != 0 || warm_runs < 1) {
    std::fprintf(stderr, "usage: index_bench <HOME-dir> [--warm-runs N] [--workers W]\n");
    return 2;
  }
  ::setenv("HOME", fs::absolute(argv[1]).c_str(), 1);
  vellumark::set_process_limits();  // as the server sets them
  vellumark::fix_settings();
  if (!vellumark::create_cache_dir()) {
    std::perror(("index_bench: " + CACHE_DIR).c_str());
    return 1;
  }
  if (one_pass) {
    vellumark::index_all(workers);
    std::fflush(stdout);
    _exit(0);  // as the server never frees its index, neither does this pass
  }
  for (const auto& [file, mtime] : digest_files()) fs::remove(file);
  fs::remove(CACHE_DIR + "/.summaries");

  History history = measure_history();
  if (history.transcripts == 0) {
    std::fprintf(stderr, "index_bench: no transcripts under %s\n", vellumark::PROJECTS_DIR.c_str());
    return 1;
  }
  double bytes_mb = static_cast<double>(history.bytes) / kMB;
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("history: %zu transcripts, %zu subagent transcripts, %.1f MB; machine load %.2f (%u cores)\n",
              history.transcripts, history.subagents, bytes_mb, load[0], std::thread::hardware_concurrency());

  read_limit(history);  // brings the history into the page cache
  PassTime limit = read_limit(history);
  std::printf("read limit: wall %.3f s (%.0f MB/s), cpu %.3f s\n", limit.wall, bytes_mb / limit.wall, limit.cpu);

  PassTime parse = parse_limit(history);
  std::printf("parse limit, one core: wall %.3f s, cpu %.3f s (%.0f MB/s a core, %.1fx the read limit); "
              "%ld page faults\n",
              parse.wall, parse.cpu, bytes_mb / parse.cpu, parse.cpu / limit.cpu, parse.faults);

  double n = static_cast<double>(history.transcripts);
  // How soon a first start has a screenful of sessions to list.
  std::atomic<bool> cold_over{false};
  double first_screen = -1, cold_start = seconds_on(CLOCK_MONOTONIC);
  std::thread watcher([&] {
    while (!cold_over) {
      if (vellumark::pass_progress().done >= kFirstScreen) {
        first_screen = seconds_on(CLOCK_MONOTONIC) - cold_start;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  PassTime cold = timed_pass(workers);
  cold_over = true;
  watcher.join();
  double cold_rss = peak_rss_mb();
  size_t sessions = vellumark::copy_summaries().size();
  std::printf("cold pass: wall %.3f s (%.0f MB/s, %.1fx the read limit, %.0f sessions/s), cpu %.3f s "
              "(%.0f MB/s, %.1fx the parse limit); %ld page faults; %zu sessions indexed; peak RSS %.1f MB\n",
              cold.wall, bytes_mb / cold.wall, cold.wall / limit.wall, n / cold.wall, cold.cpu,
              bytes_mb / cold.cpu, cold.cpu / parse.cpu, cold.faults, sessions, cold_rss);

  std::printf("cold pass: the first %lld sessions published after %.0f ms\n", static_cast<long long>(kFirstScreen),
              first_screen * 1000);

  std::map<std::string, int64_t> written = digest_files();
  std::vector<double> walls, cpus, process_walls, process_cpus;
  for (int i = 0; i < warm_runs; ++i) {
    PassTime warm = timed_pass(workers);
    walls.push_back(warm.wall);
    cpus.push_back(warm.cpu);
    PassTime fresh = pass_in_new_process(argv[0], argv[1], workers);
    process_walls.push_back(fresh.wall);
    process_cpus.push_back(fresh.cpu);
  }
  // A warm pass that rewrites digests is not measuring the hit path.
  size_t rewritten = 0;
  for (const auto& [file, mtime] : digest_files()) rewritten += written[file] != mtime;
  auto report = [&](const char* what, const std::vector<double>& wall, const std::vector<double>& cpu) {
    Figures w = figures(wall), c = figures(cpu);
    std::printf("%s (%d runs): wall best %.1f ms, median %.1f ms (%.0f sessions/s); cpu best %.1f ms, "
                "median %.1f ms\n",
                what, warm_runs, w.best * 1000, w.median * 1000, n / w.median, c.best * 1000, c.median * 1000);
  };
  report("warm pass in this process", walls, cpus);
  report("warm pass in a new process, start to end", process_walls, process_cpus);
  std::printf("digests rewritten by warm passes: %zu\n", rewritten);
  std::printf("peak RSS: %.1f MB\n", peak_rss_mb());
  return 0;
}
