// search_bench: what the search index costs and how fast it answers, over
// the history under a HOME directory.
//
//   search_bench <HOME-dir> [--query-runs N] [--cold-runs N] [--queries-only]
//
// 1. Cold pass: digests and search index removed; one index pass builds both.
//    Then the digests alone removed; one pass parses every transcript again
//    but finds the index current, so it gathers no search text and writes
//    nothing to the index: the cold pass's extra over it is what the index
//    costs. The two are run as pairs, N of them (--cold-runs, default
//    3): on a shared machine one pair can be off by a third, so the median
//    of the pairs' ratios is the figure.
//    Then the floor under that figure: the index just built written again from
//    its own text into a new index, in one thread, with nothing parsed or
//    gathered (SQLite, FTS5 and the tokenizer alone), against the digests-alone
//    pass; the median of 3.
// 2. Warm passes (5): nothing changed; the median.
// 3. The index alone removed: its rebuild from the transcripts (a lost or
//    damaged index), less a warm pass.
// 4. The search update of an unchanged history alone (the stamps noted as a
//    pass notes them, moving the path, id and stamp it holds anyway): what
//    the index adds to a warm pass; the median of 5.
// 5. The index file's size (with its WAL) against the transcripts' bytes.
// 6. Queries: a fixed set of one-word, three-word, phrase, prefix and no-hit
//    queries through GET /api/search's endpoint function (limit 20), each
//    run N times (default 20); median and p99 over all, and per kind. With
//    --queries-only, after one pass that brings the index up to date, only
//    these.
// Peak RSS after the cold pass, after the rebuild, and at the end. Timings by
// the wall clock (queries also by the thread's CPU clock: on a busy machine
// that is what one core does); MB means 2^20 bytes.
//
// Goals: query median ≤ 10 ms and p99 ≤ 50 ms; the index adds ≤ 30% to a
// cold pass and ≤ 10 ms to a warm one; index ≤ 10% of transcript bytes;
// peak RSS ≤ 100 MB.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/search_endpoint.h"
#include "index/digest/pass.h"
#include "index/digest/stamp.h"
#include "index/search/db.h"
#include "index/search/writer.h"
#include "index/transcript/listing.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;
constexpr double kMB = 1 << 20;

struct Query {
  const char* kind;
  const char* q;  // as it stands in a request's query string
};

constexpr Query kQueries[] = {
    {"one word", "parser"},          {"one word", "invoice"},
    {"one word", "metrics"},         {"one word", "session"},
    {"three words", "parser+cache+token"}, {"three words", "fix+failing+test"},
    {"three words", "render+theme+layout"},
    {"phrase", "%22failing+test%22"},     {"phrase", "%22the+parser%22"},
    {"phrase", "%22checkout+rounding%22"},
    {"prefix", "inv*"},              {"prefix", "meta*"},
    {"prefix", "re*"},
    {"no hit", "zyxwvutsr"},         {"no hit", "kubernetes+helmfile"},
    {"no hit", "%22token+invoice+matrix+zebra%22"},
};

double now(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t;
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename F>
double timed(F f) {
  double start = now();
  f();
  return now() - start;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void remove_digests() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vellumark::CACHE_DIR, ec)) {
    if (entry.path().extension() == ".json") fs::remove(entry.path());
  }
}

// The CPU time of writing the current index again from its own text into a
// new index made as the pass makes one, in a folder beside it.
double rewrite_index_cpu() {
  std::string cache = vellumark::CACHE_DIR;
  std::string built = vellumark::search_db_path();
  vellumark::CACHE_DIR = cache + "/rewrite-bench";
  fs::create_directories(vellumark::CACHE_DIR);
  double cpu = now(CLOCK_THREAD_CPUTIME_ID);
  {
    vellumark::Db db = vellumark::open_search_db_for_writing();
    vellumark::Statement attach(db.get(), "ATTACH DATABASE ?1 AS built");
    attach.bind(1, built).run();
    vellumark::exec(db.get(),
                    "BEGIN;"
                    "INSERT INTO sessions SELECT * FROM built.sessions;"
                    "INSERT INTO pieces SELECT * FROM built.pieces;"
                    "INSERT INTO docs SELECT * FROM built.docs;"
                    "INSERT INTO fts(rowid, title, prompts, commits, replies, commands, paths, context, output) "
                    "SELECT num, title, prompts, commits, replies, commands, paths, context, output FROM built.docs;"
                    "COMMIT;"
                    "DETACH DATABASE built");
  }
  cpu = now(CLOCK_THREAD_CPUTIME_ID) - cpu;
  fs::remove_all(vellumark::CACHE_DIR);
  vellumark::CACHE_DIR = cache;
  return cpu;
}

double peak_rss_mb() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024 / kMB;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, cold_runs = 3;
  bool queries_only = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--query-runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--cold-runs") == 0 && i + 1 < argc) cold_runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--queries-only") == 0) queries_only = true;
    else runs = 0;
  }
  if (argc < 2 || runs < 1) {
    std::fprintf(stderr, "usage: search_bench <HOME-dir> [--query-runs N] [--queries-only]\n");
    return 2;
  }
  ::setenv("HOME", fs::absolute(argv[1]).c_str(), 1);
  vellumark::set_process_limits();  // as the server sets them
  vellumark::fix_settings();
  if (!vellumark::create_cache_dir()) return 1;

  std::vector<std::string> transcripts = vellumark::list_transcripts(vellumark::PROJECTS_DIR);
  uint64_t bytes = 0;
  for (const std::string& path : transcripts) {
    bytes += size_of(path);
    for (const std::string& subagent : vellumark::list_subagent_transcripts(path)) bytes += size_of(subagent);
  }
  std::printf("history: %zu transcripts, %.1f MB\n", transcripts.size(), static_cast<double>(bytes) / kMB);

  if (queries_only) {
    vellumark::index_all();  // brings the index up to date, if it is not
  } else {
    std::vector<double> wall_ratios, cpu_ratios, digests_cpus;
    double cold_rss = 0;
    for (int run = 1; run <= cold_runs; ++run) {
      remove_digests();
      vellumark::remove_search_db();
      double cold_cpu = now(CLOCK_PROCESS_CPUTIME_ID);
      double cold = timed([] { vellumark::index_all(); });
      cold_cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cold_cpu;
      if (run == 1) cold_rss = peak_rss_mb();
      remove_digests();
      double digests_cpu = now(CLOCK_PROCESS_CPUTIME_ID);
      double digests = timed([] { vellumark::index_all(); });
      digests_cpu = now(CLOCK_PROCESS_CPUTIME_ID) - digests_cpu;
      digests_cpus.push_back(digests_cpu);
      wall_ratios.push_back((cold - digests) / digests);
      cpu_ratios.push_back((cold_cpu - digests_cpu) / digests_cpu);
      std::printf("cold pass %d with the search index: %.2f s (%.0f MB/s), cpu %.2f s; the digests alone (index "
                  "kept): %.2f s, cpu %.2f s; the index adds %.0f%% (cpu %.0f%%)\n",
                  run, cold, static_cast<double>(bytes) / kMB / cold, cold_cpu, digests, digests_cpu,
                  100 * wall_ratios.back(), 100 * cpu_ratios.back());
    }
    std::printf("the index adds to a cold pass, median of %d: %.0f%% by the wall clock, %.0f%% by the CPU clock\n",
                cold_runs, 100 * percentile(wall_ratios, 0.5), 100 * percentile(cpu_ratios, 0.5));
    std::vector<double> rewrites;
    for (int i = 0; i < 3; ++i) rewrites.push_back(rewrite_index_cpu());
    double digests_cpu = percentile(digests_cpus, 0.5);
    std::printf("the index written again from its own text, nothing parsed: cpu %.2f s, %.0f%% of the digests-alone "
                "pass (cpu %.2f s)\n",
                percentile(rewrites, 0.5), 100 * percentile(rewrites, 0.5) / digests_cpu, digests_cpu);
    std::vector<double> warms;
    for (int i = 0; i < 5; ++i) warms.push_back(timed([] { vellumark::index_all(); }));
    double warm = percentile(warms, 0.5);
    vellumark::remove_search_db();
    double rebuild = timed([] { vellumark::index_all(); }) - warm;
    std::printf("the index alone rebuilt from the transcripts (digests kept): %.2f s\n", rebuild);
    std::printf("peak RSS after the cold pass: %.1f MB; after the rebuild: %.1f MB\n", cold_rss, peak_rss_mb());

    // A pass holds each transcript's path, id and stamp for its digests
    // anyway and moves them into its notes: they are made before the clock.
    std::vector<std::array<std::string, 3>> noted;
    for (const std::string& path : transcripts) {
      noted.push_back({path, vellumark::session_id_of(path), vellumark::stamp_of(path)});
    }
    std::vector<double> updates, update_cpus;
    for (int i = 0; i < 5; ++i) {
      std::vector<std::array<std::string, 3>> notes = noted;
      double cpu_start = now(CLOCK_PROCESS_CPUTIME_ID);
      updates.push_back(timed([&] {
        std::shared_ptr<vellumark::SearchPass> pass = vellumark::begin_search_pass();
        for (auto& [path, id, stamp] : notes) {
          vellumark::note_for_search(*pass, std::move(path), std::move(id), std::move(stamp));
        }
        vellumark::finish_search_pass(*pass);
      }));
      update_cpus.push_back(now(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
    }
    std::printf("warm pass: %.1f ms in all, of which the unchanged search index %.1f ms (cpu %.1f ms; median of 5)\n",
                warm * 1000, percentile(updates, 0.5) * 1000, percentile(update_cpus, 0.5) * 1000);

    std::string db = vellumark::search_db_path();
    uint64_t index_bytes = size_of(db) + size_of(db + "-wal");
    std::printf("index file: %.1f MB, %.1f%% of the transcripts' bytes\n", static_cast<double>(index_bytes) / kMB,
                100.0 * static_cast<double>(index_bytes) / static_cast<double>(bytes));
  }

  std::vector<double> all, cpu;
  std::vector<std::pair<std::string, std::vector<double>>> by_kind;
  for (const Query& query : kQueries) {
    std::string target = std::string("q=") + query.q + "&limit=20";
    size_t matched = 0;
    for (int i = 0; i < runs; ++i) {
      double cpu_start = now(CLOCK_THREAD_CPUTIME_ID);
      double t = timed([&] {
        vellumark::Reply reply = vellumark::get_search(target);
        matched = reply.body.size();
      });
      cpu.push_back(now(CLOCK_THREAD_CPUTIME_ID) - cpu_start);
      all.push_back(t);
      if (by_kind.empty() || by_kind.back().first != query.kind) by_kind.emplace_back(query.kind, std::vector<double>{});
      by_kind.back().second.push_back(t);
    }
    (void)matched;
  }
  std::printf("queries (%zu, %d runs each): median %.2f ms, p99 %.2f ms\n", std::size(kQueries), runs,
              percentile(all, 0.5) * 1000, percentile(all, 0.99) * 1000);
  std::printf("  by the thread's CPU clock: median %.2f ms, p99 %.2f ms\n", percentile(cpu, 0.5) * 1000,
              percentile(cpu, 0.99) * 1000);
  for (const auto& [kind, times] : by_kind) {
    std::printf("  %-11s median %.2f ms, p99 %.2f ms\n", kind.c_str(), percentile(times, 0.5) * 1000,
                percentile(times, 0.99) * 1000);
  }
  std::printf("peak RSS: %.1f MB\n", peak_rss_mb());
  return 0;
}
