#include "index/digest/pass.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/thread_group.h"
#include "common/unique_fd.h"
#include "common/write_trouble.h"
#include "index/digest/digest_files.h"
#include "index/digest/parser.h"
#include "index/digest/session_map.h"
#include "index/digest/stale_temporaries.h"
#include "index/digest/stamp.h"
#include "index/digest/summaries_file.h"
#include "index/digest/usage_store.h"
#include "index/search/writer.h"
#include "index/transcript/entries.h"
#include "index/transcript/listing.h"
#include "index/transcript/watch.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

constexpr unsigned kMostWorkers = 4;  // each may hold a long line and its parse

struct Progress {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> indexing{false};
  std::atomic<bool> initial{true};  // no pass has run to its end yet
};

Progress progress;

struct Transcript {
  std::string path, id, stamp;  // an empty stamp: gone or not a regular file
  size_t folder = 0;            // its project folder's place in the pass's folders
  bool may_have_subagents = true;
  int64_t modified = 0;         // its modification time: newer ones are parsed first
  size_t next_same = SIZE_MAX;  // the next transcript in listing order with the same id
  bool first_of_id = true;
  FileMark digest;              // its digest file's, taken with the stamp
};

// A folder whose files are looked at by name relative to it: a stat by
// whole path walks every folder above the file again, which made a quarter
// of a warm pass's stats. A folder that cannot be opened has its files
// looked at by whole path.
struct Folder {
  size_t prefix = 0;  // the folder's path and its slash, left off a whole path
  UniqueFd fd{};

  static Folder open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return {fd.is_open() ? path.size() + 1 : 0, std::move(fd)};
  }
  int at() const { return fd.is_open() ? fd.fd : AT_FDCWD; }
  const char* name(const std::string& path) const { return path.c_str() + prefix; }
};

// What a pass learns of one transcript.
struct Outcome {
  Summary summary;  // none: skipped, the session map not touched
  KeptSummary kept;  // for the summaries file, when its digest file is stored
  // A hit: the summaries file's entry, unchanged, in place of `kept`.
  const KeptSummary* from_table = nullptr;
  Usage usage{};  // the session's tokens and cost, with its summary
  bool usage_from_table = false;  // nothing new for the usage file
};

// The work of one pass. The workers and the calling thread list the
// project folders, then the workers take every transcript's stamp, while
// the summaries file is read; the calling thread settles what the file answers as the stamps come, batch by batch,
// and once all are taken gives the workers the rest, the misses, to handle
// newest first, publishing each outcome as it comes: on a first start the
// sessions the list shows first are ready first. A session id met in more
// than one folder is handled in one piece, in listing order, so that the
// later transcript's digest is the one kept, as in a pass on one thread.
struct PassWork {
  std::vector<std::string> folders;
  SearchPass& search;
  Folder cache;  // CACHE_DIR, where the digest files' marks are taken
  const UsageTable* usage = nullptr;  // the usage file's; set before stamps are settled
  std::vector<std::vector<Transcript>> by_folder{};  // each filled by one worker
  bool digests_current = true;            // set before the workers start (digest_files.h)
  // Whether digests remembered unstored are parsed again to be stored: only
  // once their store's wait is over (common/write_trouble.h), and only until
  // one fails again, so that a store still failing costs one parse a pass.
  bool retry_unstored = false;            // set before the workers start
  std::atomic<bool> store_failed{false};  // a digest file could not be written
  std::vector<Transcript> transcripts{};  // once listed, in listing order
  // By listing place: the calling thread's alone until the misses are known,
  // then each read or moved only once in `finished`, under lock.
  std::vector<Outcome> outcomes{};
  std::vector<size_t> misses{};           // first transcripts of ids to handle, newest first
  std::vector<size_t> finished{};         // outcomes of misses not yet taken; guarded by lock
  std::vector<bool> stamped{};            // by batch; guarded by lock
  unsigned listing = 0;                   // threads still listing; guarded by lock
  bool listed = false;                    // guarded by lock; `transcripts` is whole
  bool misses_known = false;              // guarded by lock; `misses` is not changed after
  size_t awaited_batch = SIZE_MAX;        // guarded by lock
  std::atomic<size_t> next_folder{0}, next_stamp{0}, next_miss{0};
  std::mutex lock{};
  std::condition_variable changed{};
};

// Stamps are taken this many at a time, a few hundred nanoseconds of
// bookkeeping for each batch against tens of microseconds of stats.
constexpr size_t kStampBatch = 64;

// The project folders' transcripts in listing order, with the links between
// those of one id.
std::vector<Transcript> join_folders(std::vector<std::vector<Transcript>>& by_folder) {
  std::vector<Transcript> transcripts;
  for (std::vector<Transcript>& folder : by_folder) {
    for (Transcript& t : folder) transcripts.push_back(std::move(t));
  }
  std::unordered_map<std::string_view, size_t> last_of_id(transcripts.size());
  for (size_t i = 0; i < transcripts.size(); ++i) {
    auto [it, first] = last_of_id.try_emplace(transcripts[i].id, i);
    if (first) continue;
    transcripts[it->second].next_same = i;
    transcripts[i].first_of_id = false;
    it->second = i;
  }
  return transcripts;
}

void list_folders(PassWork& work) {
  for (size_t k; (k = work.next_folder++) < work.folders.size();) {
    for (ListedTranscript& listed : list_folder_transcripts(work.folders[k])) {
      Transcript t;
      t.id = session_id_of(listed.path);
      t.path = std::move(listed.path);
      t.may_have_subagents = listed.may_have_subagents;
      t.folder = k;
      work.by_folder[k].push_back(std::move(t));
    }
  }
  std::unique_lock<std::mutex> hold(work.lock);
  if (--work.listing == 0 && !work.listed) {
    work.transcripts = join_folders(work.by_folder);
    work.outcomes.resize(work.transcripts.size());
    work.stamped.assign((work.transcripts.size() + kStampBatch - 1) / kStampBatch, false);
    work.listed = true;
    work.changed.notify_all();
  } else {
    work.changed.wait(hold, [&] { return work.listed; });
  }
}

// `folder`: the transcript's project folder.
void take_stamp(Transcript& t, const Folder& folder, const Folder& cache) {
  struct stat st;
  if (::fstatat(folder.at(), folder.name(t.path), &st, 0) == 0) t.stamp = stamp_from(st, t.path, t.may_have_subagents);
  if (t.stamp.empty()) return;
  t.modified = modified_time(st).tv_sec;
  if (t.first_of_id && t.next_same == SIZE_MAX) t.digest = mark_at(cache.at(), cache.name(digest_path(t.id)));
}

void finish(PassWork& work, size_t i, Outcome outcome) {
  std::lock_guard<std::mutex> hold(work.lock);
  work.outcomes[i] = std::move(outcome);
  work.finished.push_back(i);
  if (work.finished.size() == 1) work.changed.notify_all();
}

// The usage file's entry for the transcript while its stamp holds.
Usage kept_usage(const UsageTable& table, const Transcript& t) {
  auto it = table.find(t.id);
  return it != table.end() && it->second.stamp == t.stamp ? it->second.usage : nullptr;
}

// A digest that is current but whose usage is not kept (a lost usage file)
// is parsed again for the usage alone: the transcript is read once more,
// once.
Outcome handle_miss(const Transcript& t, PassWork& work) {
  if (t.stamp.empty()) return Outcome();
  SearchPass& search_pass = work.search;
  std::string file = digest_path(t.id);
  bool has_digest = false;
  std::optional<Json> stored;
  Usage usage = kept_usage(*work.usage, t);
  // A digest remembered unstored is newer than any file of its session.
  std::optional<Summary> earlier = unstored_summary(t.id, t.path, t.stamp);
  if (earlier && (!work.retry_unstored || work.store_failed)) {
    return Outcome{.summary = *earlier, .kept = {}, .usage = usage_of(t.id)};
  }
  if (!work.digests_current || earlier) {
    // has_digest stays false: only the index can tell whether it holds the text
  } else if ((stored = stored_digest(file, t.stamp, has_digest)) && usage) {
    Summary summary = make_summary(summary_of(*stored));
    return Outcome{.summary = summary, .kept = {t.stamp, mark_of(file), summary}, .usage = usage,
                   .usage_from_table = true};
  }
  // A transcript whose digest is only out of date has changed since, so the
  // index cannot hold its text; one without a digest, or with a current one,
  // may be held already (a cache that lost its digests or its usage), which
  // only the index can tell.
  std::optional<SearchTextReader> search;
  if ((has_digest && !stored) || wants_search_text(search_pass, t.id, t.stamp)) search.emplace();
  UsageTally tally;
  std::optional<Json> digest = parse_session(t.path, search ? &*search : nullptr, &tally);
  if (!digest) return Outcome();
  if (search) hand_search_text(search_pass, t.path, t.id, t.stamp, std::move(*search).take());
  usage = std::make_shared<const SessionUsage>(session_usage(tally, std::string(text_of(digest->get("cwd")))));
  digest->set("_stamp", Json(t.stamp));
  Summary summary = make_summary(summary_of(*digest));
  if (!store_digest(t.id, t.path, t.stamp, *digest, summary)) {
    work.store_failed = true;
    return Outcome{.summary = summary, .kept = {}, .usage = usage};
  }
  return Outcome{.summary = summary, .kept = {t.stamp, mark_of(file), summary}, .usage = usage};
}

// A failure that no rule names (memory running out, say) skips that one
// transcript, as one that cannot be read is skipped.
Outcome handle(const Transcript& t, PassWork& work) {
  try {
    return handle_miss(t, work);
  } catch (...) {
    return Outcome();
  }
}

void take_stamps(PassWork& work) {
  size_t count = work.transcripts.size();
  Folder folder;
  size_t open_folder = SIZE_MAX;  // the place of the one in `folder`
  for (size_t first; (first = work.next_stamp.fetch_add(kStampBatch)) < count;) {
    for (size_t i = first; i < std::min(first + kStampBatch, count); ++i) {
      Transcript& t = work.transcripts[i];
      if (t.folder != open_folder) folder = Folder::open(work.folders[open_folder = t.folder]);
      take_stamp(t, folder, work.cache);
    }
    std::lock_guard<std::mutex> hold(work.lock);
    work.stamped[first / kStampBatch] = true;
    if (work.awaited_batch == first / kStampBatch) work.changed.notify_all();
  }
}

// Handles the next miss not yet taken, with the later transcripts of its
// id; false when none is left.
bool handle_next_miss(PassWork& work) {
  size_t k = work.next_miss++;
  if (k >= work.misses.size()) return false;
  for (size_t i = work.misses[k]; i != SIZE_MAX; i = work.transcripts[i].next_same) {
    finish(work, i, handle(work.transcripts[i], work));
  }
  return true;
}

// What each worker thread runs.
void work_on(PassWork& work) {
  list_folders(work);
  take_stamps(work);
  {
    std::unique_lock<std::mutex> hold(work.lock);
    work.changed.wait(hold, [&] { return work.misses_known; });
  }
  while (handle_next_miss(work)) {
  }
}

// Lets the workers go on from their stamps to the misses.
void tell_misses(PassWork& work) {
  std::lock_guard<std::mutex> hold(work.lock);
  work.misses_known = true;
  work.changed.notify_all();
}

// On a way out of the pass: lets every worker run to its end, a worker that
// finds nothing listed at once.
void release_workers(PassWork& work) {
  std::lock_guard<std::mutex> hold(work.lock);
  work.listed = work.misses_known = true;
  work.changed.notify_all();
}

void wait_stamped(PassWork& work, size_t batch) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.awaited_batch = batch;
  work.changed.wait(hold, [&] { return work.stamped[batch]; });
}

// Transcript i's outcome when the summaries file answers it (or it is gone):
// true, with outcomes[i] set. False for a miss, or one handled with the first
// of its id. Called before any worker handles a miss, so no worker touches
// the outcomes yet.
bool settle(PassWork& work, const SummaryTable& table, size_t i) {
  const Transcript& t = work.transcripts[i];
  if (!t.first_of_id || t.next_same != SIZE_MAX) return false;
  if (t.stamp.empty()) return true;
  if (!work.digests_current) return false;
  auto it = table.find(t.id);
  if (it == table.end() || it->second.stamp != t.stamp || it->second.digest != t.digest) return false;
  Usage usage = kept_usage(*work.usage, t);
  if (!usage) return false;
  work.outcomes[i] = Outcome{.summary = it->second.summary, .kept = {}, .from_table = &it->second,
                             .usage = std::move(usage), .usage_from_table = true};
  return true;
}

// The places of the outcomes the workers finished since the last call, at
// least one.
std::vector<size_t> take_finished(PassWork& work) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.changed.wait(hold, [&] { return !work.finished.empty(); });
  return std::exchange(work.finished, {});
}

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
}

// Puts what the pass learned of each transcript, as it comes, into the
// session map and the usage map. The entries of the summaries and usage
// files, and the search notes, are made once the pass is over, and the
// files' only when something in them changed: a pass that changed nothing
// copies nothing.
struct Publisher {
  PassWork& work;
  size_t published = 0;
  std::vector<size_t> added{};  // the listing places of the sessions new to the map, as added
  std::vector<size_t> order{};  // the listing places, as published
  size_t kept = 0;
  bool changed = false;
  size_t kept_usage = 0;
  bool usage_changed = false;

  void publish(size_t i) {
    const Transcript& t = work.transcripts[i];
    const Outcome& outcome = work.outcomes[i];
    if (outcome.summary && put_session(t.id, outcome.summary)) added.push_back(i);
    if (outcome.from_table || outcome.kept.summary) {
      ++kept;
      changed |= !outcome.from_table;
    }
    if (outcome.usage) {
      put_usage(t.id, outcome.usage);
      ++kept_usage;
      usage_changed |= !outcome.usage_from_table;
    }
    order.push_back(i);
    ++published;
    ++progress.done;
  }

  // The summaries file's entries, in the order published.
  std::vector<std::pair<std::string, KeptSummary>> kept_summaries() {
    std::vector<std::pair<std::string, KeptSummary>> entries;
    entries.reserve(kept);
    for (size_t i : order) {
      Outcome& outcome = work.outcomes[i];
      if (outcome.from_table) entries.emplace_back(work.transcripts[i].id, *outcome.from_table);
      else if (outcome.kept.summary) entries.emplace_back(work.transcripts[i].id, std::move(outcome.kept));
    }
    return entries;
  }

  // The usage file's entries, in the order published.
  std::vector<std::pair<std::string, KeptUsage>> kept_usages() const {
    std::vector<std::pair<std::string, KeptUsage>> entries;
    entries.reserve(kept_usage);
    for (size_t i : order) {
      const Transcript& t = work.transcripts[i];
      if (work.outcomes[i].usage) entries.emplace_back(t.id, KeptUsage{t.stamp, work.outcomes[i].usage});
    }
    return entries;
  }

  // Every transcript met, with its stamp: the search index is kept by the
  // same stamps. In listing order, so that of an id met twice the later
  // transcript is the one noted last, as its digest is the one kept.
  void note_all_for_search() {
    for (Transcript& t : work.transcripts) {
      if (!t.stamp.empty()) note_for_search(work.search, std::move(t.path), std::move(t.id), std::move(t.stamp));
    }
  }
};

void run_pass(unsigned workers, SearchPass& search) {
  // The summaries and usage files are read while the workers list the
  // projects and take the transcripts' stamps.
  const SummaryTable* table = nullptr;
  const UsageTable* usage_table = nullptr;
  std::exception_ptr failed, usage_failed;
  ThreadGroup reader;
  reader.run([&] {
    try {
      table = &load_summaries(workers);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  reader.run([&] {
    try {
      usage_table = &load_usage();
    } catch (...) {
      usage_failed = std::current_exception();
    }
  });
  std::vector<std::string> folders = list_project_folders(PROJECTS_DIR);
  size_t folder_count = folders.size();
  // The calling thread lists beside the workers; with no worker (no thread
  // to be had) it does all of their work itself, a piece at a time.
  PassWork work{.folders = std::move(folders), .search = search, .cache = Folder::open(CACHE_DIR),
                .by_folder = std::vector<std::vector<Transcript>>(folder_count),
                .digests_current = digests_current(), .retry_unstored = write_due(kDigestStore),
                .listing = workers + 1};
  ThreadGroup threads;
  struct Release {  // on every way out, before the workers are joined, so that none waits for good
    PassWork& work;
    ~Release() { release_workers(work); }
  } release{work};
  for (unsigned w = 0; w < workers && threads.try_run([&work] { work_on(work); }); ++w) {
  }
  if (threads.running.size() < workers) {
    std::lock_guard<std::mutex> hold(work.lock);  // the calling thread's own count keeps it above 0
    work.listing -= workers - static_cast<unsigned>(threads.running.size());
  }
  bool alone = threads.running.empty();
  list_folders(work);
  if (alone) take_stamps(work);
  size_t count = work.transcripts.size();
  progress.total = static_cast<int64_t>(count);
  progress.done = 0;
  std::unordered_set<std::string_view> ids(count);
  for (const Transcript& t : work.transcripts) ids.insert(t.id);
  size_t first_added = keep_only_sessions(ids);
  keep_usage_of(ids);
  reader.join();
  if (failed) std::rethrow_exception(failed);
  if (usage_failed) std::rethrow_exception(usage_failed);
  work.usage = usage_table;

  // Hits are published as their stamps come, misses as they are parsed.
  Publisher publisher{work};
  publisher.order.reserve(count);
  for (size_t batch = 0; batch < work.stamped.size(); ++batch) {
    wait_stamped(work, batch);
    for (size_t i = batch * kStampBatch; i < std::min((batch + 1) * kStampBatch, count); ++i) {
      if (settle(work, *table, i)) publisher.publish(i);
      else if (work.transcripts[i].first_of_id) work.misses.push_back(i);
    }
  }
  std::stable_sort(work.misses.begin(), work.misses.end(), [&](size_t a, size_t b) {
    return work.transcripts[a].modified > work.transcripts[b].modified;
  });
  tell_misses(work);
  while (publisher.published < count) {
    if (alone) handle_next_miss(work);
    for (size_t i : take_finished(work)) publisher.publish(i);
  }
  threads.join();
  // Once the pass is over the map holds its sessions in listing order, as a
  // pass that met them one by one leaves it.
  order_sessions_from(first_added, publisher.added);
  give_back_long_line_memory();  // kept from file to file while the workers parsed

  if (publisher.changed || publisher.kept != table->size()) save_summaries(publisher.kept_summaries());
  if (!work.digests_current) mark_digests_current(!work.store_failed);
  if (publisher.usage_changed || publisher.kept_usage != usage_table->size()) save_usage(publisher.kept_usages());
  publisher.note_all_for_search();
  remove_stale_temporaries();
}

}  // namespace

void index_all() { index_all(0); }

void index_all(unsigned workers) {
  if (progress.indexing.exchange(true)) return;
  std::shared_ptr<SearchPass> search = begin_search_pass();
  try {
    run_pass(worker_count(workers), *search);
  } catch (...) {
    search.reset();
    progress.indexing = false;
    throw;
  }
  progress.indexing = false;
  progress.initial = false;
  finish_search_pass(*search);  // after the digests are published
}

RefreshWatch start_watching() {
  RefreshWatch refresh;
  refresh.last = std::chrono::steady_clock::now();
  refresh.watch.look(PROJECTS_DIR);
  return refresh;
}

void refresh_turn(RefreshWatch& refresh) {
  refresh.due = refresh.watch.look(PROJECTS_DIR) || refresh.due ||
                std::chrono::steady_clock::now() - refresh.last >= std::chrono::seconds(REFRESH_SECS);
  if (!refresh.due || pass_running()) return;
  refresh.due = false;
  refresh.last = std::chrono::steady_clock::now();
  index_all_quietly();
}

void index_and_refresh() {
  RefreshWatch refresh = start_watching();
  index_all_quietly();
  while (true) {
    std::this_thread::sleep_for(kLookEvery);
    refresh_turn(refresh);
  }
}

void index_all_quietly() {
  try {
    index_all();
  } catch (...) {
    // A failed pass waits for the refresher's next turn like any other.
  }
}

PassProgress pass_progress() {
  return {progress.done.load(), progress.total.load(), progress.indexing.load(), progress.initial.load()};
}

bool pass_running() { return progress.indexing.load(); }

Json progress_json() {
  return Json(JsonObject{
      {"done", Json(progress.done.load())},
      {"total", Json(progress.total.load())},
      {"indexing", Json(progress.indexing.load())},
      {"initial", Json(progress.initial.load())},
  });
}

PassProgress exchange_pass_progress(PassProgress record) {
  PassProgress was = pass_progress();
  progress.done = record.done;
  progress.total = record.total;
  progress.indexing = record.indexing;
  progress.initial = record.initial;
  return was;
}

}  // namespace vellumark
