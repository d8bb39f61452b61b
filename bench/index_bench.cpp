// index_bench: times index passes over the history under a HOME directory.
//
//   index_bench <HOME-dir> [--warm-runs N]
//
// First a cold pass: the digest files in HOME/.cache/vellumark are removed,
// so every transcript is parsed and its digest written. Then warm passes
// with nothing changed, where every session is a hit; the best and the
// median are reported. Reports bytes read (transcripts and subagent
// transcripts), MB/s and sessions/s, and the peak RSS after the cold pass and
// at the end. The files are read through the page cache as the generator left
// it, so the cold pass measures the indexer, not the disk. Each pass is timed
// by the wall clock and by the process's CPU clock: on a busy machine only the
// CPU figures say what one core does. MB means 2^20 bytes.
//
// Goals: cold pass at least 1 GB/s on one core, warm pass over 2,000
// unchanged sessions under 50 ms, peak RSS under 100 MB.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "index/indexer.h"
#include "index/transcripts.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
using vellumark::CACHE_DIR;

constexpr double kMB = 1 << 20;

struct History {
  size_t transcripts = 0, subagents = 0;
  uint64_t bytes = 0;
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
    for (const std::string& subagent : vellumark::list_subagent_transcripts(path)) {
      ++history.subagents;
      history.bytes += size_of(subagent);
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
      timespec modified = modified_time(st);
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
};

PassTime timed_pass() {
  double wall = seconds_on(CLOCK_MONOTONIC), cpu = seconds_on(CLOCK_PROCESS_CPUTIME_ID);
  vellumark::index_all();
  return {seconds_on(CLOCK_MONOTONIC) - wall, seconds_on(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int warm_runs = 9;
  if (argc == 4 && std::strcmp(argv[2], "--warm-runs") == 0) warm_runs = std::atoi(argv[3]);
  if ((argc != 2 && argc != 4) || warm_runs < 1) {
    std::fprintf(stderr, "usage: index_bench <HOME-dir> [--warm-runs N]\n");
    return 2;
  }
  ::setenv("HOME", fs::absolute(argv[1]).c_str(), 1);
  vellumark::fix_settings();
  if (!vellumark::create_cache_dir()) {
    std::perror(("index_bench: " + CACHE_DIR).c_str());
    return 1;
  }
  for (const auto& [file, mtime] : digest_files()) fs::remove(file);

  History history = measure_history();
  if (history.transcripts == 0) {
    std::fprintf(stderr, "index_bench: no transcripts under %s\n", vellumark::PROJECTS_DIR.c_str());
    return 1;
  }
  double bytes_mb = static_cast<double>(history.bytes) / kMB;
  std::printf("history: %zu transcripts, %zu subagent transcripts, %.1f MB\n",
              history.transcripts, history.subagents, bytes_mb);

  double n = static_cast<double>(history.transcripts);
  PassTime cold = timed_pass();
  double cold_rss = peak_rss_mb();
  size_t sessions = vellumark::copy_summaries().size();
  std::printf("cold pass: wall %.3f s (%.0f MB/s, %.0f sessions/s), cpu %.3f s (%.0f MB/s, "
              "%.0f sessions/s); %zu sessions indexed; peak RSS %.1f MB\n",
              cold.wall, bytes_mb / cold.wall, n / cold.wall, cold.cpu, bytes_mb / cold.cpu,
              n / cold.cpu, sessions, cold_rss);

  std::map<std::string, int64_t> written = digest_files();
  std::vector<double> walls, cpus;
  for (int i = 0; i < warm_runs; ++i) {
    PassTime warm = timed_pass();
    walls.push_back(warm.wall);
    cpus.push_back(warm.cpu);
  }
  // A warm pass that rewrites digests is not measuring the hit path.
  size_t rewritten = 0;
  for (const auto& [file, mtime] : digest_files()) rewritten += written[file] != mtime;
  double wall_median = median_of(walls), cpu_median = median_of(cpus);
  std::printf("warm pass (%d runs): wall best %.1f ms, median %.1f ms (%.0f sessions/s); cpu best "
              "%.1f ms, median %.1f ms (%.0f sessions/s); %zu digests rewritten\n",
              warm_runs, *std::min_element(walls.begin(), walls.end()) * 1000, wall_median * 1000,
              n / wall_median, *std::min_element(cpus.begin(), cpus.end()) * 1000,
              cpu_median * 1000, n / cpu_median, rewritten);
  std::printf("peak RSS: %.1f MB\n", peak_rss_mb());
  return 0;
}
