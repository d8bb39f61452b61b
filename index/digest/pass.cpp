#include "index/digest/pass.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/files.h"
#include "common/text.h"
#include "common/thread_group.h"
#include "index/digest/parser.h"
#include "index/search/writer.h"
#include "index/digest/summaries_file.h"
#include "index/transcript/listing.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

SessionIndex INDEX;
std::mutex INDEX_LOCK;
Progress PROGRESS;

namespace {

constexpr unsigned kMostWorkers = 4;  // each may hold a long line and its parse

// ---- INDEX and its written form ---------------------------------------------

uint64_t index_version = 0;  // guarded by INDEX_LOCK; grows with every change of INDEX

void put_summary(Summary summary, const std::string& id) {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  Summary& slot = INDEX[id];
  if (slot == summary) return;
  slot = std::move(summary);
  ++index_version;
}

// Called with INDEX_LOCK held.
std::vector<Summary> summaries_in_index() {
  std::vector<Summary> summaries;
  summaries.reserve(INDEX.entries().size());
  for (const auto& entry : INDEX.entries()) summaries.push_back(entry.second);
  return summaries;
}

}  // namespace

SessionIndex exchange_index(SessionIndex index) {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  ++index_version;
  return std::exchange(INDEX, std::move(index));
}

namespace {

void keep_only(const std::unordered_set<std::string_view>& ids) {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  if (INDEX.entries().size() == ids.size()) {
    bool all_kept = std::all_of(INDEX.entries().begin(), INDEX.entries().end(),
                                [&](const auto& entry) { return ids.count(entry.first) != 0; });
    if (all_kept) return;
  }
  INDEX.keep_if([&](const std::string& id) { return ids.count(id) != 0; });
  ++index_version;
}

// ---- digest files -------------------------------------------------------------

// The digest's bulk (every prompt, the tool counts) never reaches a summary;
// an unchanged session skips building it.
bool feeds_summary(std::string_view key) { return key != "prompts" && key != "tools"; }

// The stored digest when its stamp matches, else none. Only the members that
// feed the summary are kept. `found`: whether a digest file was there at all
// (one that cannot be read counts as there).
std::optional<Json> stored_digest(const std::string& file, const std::string& stamp, bool& found) {
  std::string text;
  found = true;
  if (!read_whole_file(file, text)) {
    found = errno != ENOENT;
    return std::nullopt;
  }
  std::optional<Json> digest = parse_json(text, feeds_summary);
  if (!digest || text_of(digest->get("_stamp")) != stamp || !digest->object()) return std::nullopt;
  return digest;
}

// Writes of replace_file killed half-way leave ".<name>.<pid>.<n>.tmp"
// behind. Those of a process that no longer runs, or of this one (its pass is
// the only writer, and it has written all it will), are stale. Only a killed
// process leaves them, so the first pass of each process, for each cache
// folder, looks for them, at its end: nothing waits for them.
void remove_stale_temporaries() {
  static std::string cleaned;  // the cache folder last cleaned; touched by the running pass alone
  if (cleaned == CACHE_DIR) return;
  cleaned = CACHE_DIR;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(CACHE_DIR.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
    std::string_view rest = name.substr(0, name.size() - 4);  // ".<name>.<pid>.<n>"
    rest = rest.substr(0, rest.rfind('.'));
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    pid_t pid = 0;
    std::string_view digits = rest.substr(dot + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

// ---- sessions whose digest could not be stored ----------------------------------

// Parsed, but its digest file could not be written (a read-only or full
// cache): the pass keeps the summary so that it does not parse the same
// transcript again, and get_session parses it on demand.
struct Unstored {
  std::string path, stamp;
  Summary summary;
};

std::mutex UNSTORED_LOCK;
std::unordered_map<std::string, Unstored> UNSTORED;  // session id → its transcript; guarded by UNSTORED_LOCK

std::optional<Unstored> unstored(const std::string& id) {
  std::lock_guard<std::mutex> lock(UNSTORED_LOCK);
  auto it = UNSTORED.find(id);
  return it == UNSTORED.end() ? std::nullopt : std::optional<Unstored>(it->second);
}

// ---- one pass -------------------------------------------------------------------

// The bytes a parse of the transcript reads: its size and its subagents'.
int64_t bytes_of(std::string_view stamp) {
  int64_t total = 0, field = 0;
  int place = 0;
  for (char c : stamp) {
    if (c != ':') {
      field = field * 10 + (c - '0');
      continue;
    }
    if (place == 1) total += field;
    ++place;
    field = 0;
  }
  return total + field;  // the last field, the subagents' bytes
}

struct Transcript {
  std::string path, id, stamp;  // an empty stamp: gone or not a regular file
  bool may_have_subagents = true;
  int64_t bytes = 0;            // the transcript's size: larger ones are parsed first
  size_t next_same = SIZE_MAX;  // the next transcript in listing order with the same id
  bool first_of_id = true;
  FileMark digest;              // its digest file's, taken with the stamp
};

// What a pass learns of one transcript.
struct Outcome {
  bool ready = false;
  Summary summary;          // none: skipped, INDEX not touched
  KeptSummary kept;         // for the summaries file, when its digest file is stored
  bool from_table = false;  // nothing new for the summaries file
};

// The work of one pass. The workers list the project folders, then take
// every transcript's stamp, while the summaries file is read; the calling
// thread settles what the file answers as the stamps come, batch by batch,
// and once all are taken gives the workers the rest, the misses, to handle
// largest first. A session id met in more than one folder is handled in one
// piece, in listing order, so that the later transcript's digest is the one
// kept, as in a pass on one thread.
struct PassWork {
  std::vector<std::string> folders;
  SearchPass& search;
  std::vector<std::vector<Transcript>> by_folder{};  // each filled by one worker
  std::vector<Transcript> transcripts{};  // once listed, in listing order
  // By listing place: the calling thread's alone until the misses are known,
  // then each read or moved only once ready, under lock.
  std::vector<Outcome> outcomes{};
  std::vector<size_t> misses{};           // first transcripts of ids to handle, largest first
  std::vector<bool> stamped{};            // by batch; guarded by lock
  unsigned listing = 0;                   // workers still listing; guarded by lock
  bool listed = false;                    // guarded by lock; `transcripts` is whole
  bool misses_known = false;              // guarded by lock; `misses` is not changed after
  size_t awaited = SIZE_MAX;              // the outcome the calling thread waits for; guarded by lock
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

void take_stamp(Transcript& t) {
  t.stamp = stamp_of(t.path, t.may_have_subagents);
  t.bytes = bytes_of(t.stamp);
  if (t.first_of_id && t.next_same == SIZE_MAX && !t.stamp.empty()) t.digest = mark_of(digest_path(t.id));
}

void finish(PassWork& work, size_t i, Outcome outcome) {
  outcome.ready = true;
  std::lock_guard<std::mutex> hold(work.lock);
  work.outcomes[i] = std::move(outcome);
  if (i == work.awaited) work.changed.notify_all();
}

Outcome handle_miss(const Transcript& t, SearchPass& search_pass) {
  if (t.stamp.empty()) return Outcome();
  std::string file = digest_path(t.id);
  bool has_digest = false;
  if (std::optional<Json> digest = stored_digest(file, t.stamp, has_digest)) {
    Summary summary = make_summary(summary_of(*digest));
    return Outcome{.summary = summary, .kept = {t.stamp, mark_of(file), summary}};
  }
  std::optional<Unstored> earlier = unstored(t.id);
  if (earlier && earlier->path == t.path && earlier->stamp == t.stamp) {
    return Outcome{.summary = earlier->summary, .kept = {}};
  }
  // A transcript whose digest is only out of date has changed since, so the
  // index cannot hold its text; one without a digest may be held already (a
  // cache that lost its digests), which only the index can tell.
  std::optional<SearchTextReader> search;
  if (has_digest || wants_search_text(search_pass, t.id, t.stamp)) search.emplace();
  std::optional<Json> digest = parse_session(t.path, search ? &*search : nullptr);
  if (!digest) return Outcome();
  if (search) hand_search_text(search_pass, t.path, t.id, t.stamp, std::move(*search).take());
  digest->set("_stamp", Json(t.stamp));
  Summary summary = make_summary(summary_of(*digest));
  bool stored = replace_file(file, to_json_text(*digest));
  std::lock_guard<std::mutex> hold(UNSTORED_LOCK);
  if (!stored) {
    UNSTORED[t.id] = {t.path, t.stamp, summary};
    return Outcome{.summary = summary, .kept = {}};
  }
  UNSTORED.erase(t.id);
  return Outcome{.summary = summary, .kept = {t.stamp, mark_of(file), summary}};
}

// A failure that no rule names (memory running out, say) skips that one
// transcript, as one that cannot be read is skipped.
Outcome handle(const Transcript& t, SearchPass& search_pass) {
  try {
    return handle_miss(t, search_pass);
  } catch (...) {
    return Outcome();
  }
}

// What each worker thread runs.
void work_on(PassWork& work) {
  list_folders(work);
  size_t count = work.transcripts.size();
  for (size_t first; (first = work.next_stamp.fetch_add(kStampBatch)) < count;) {
    for (size_t i = first; i < std::min(first + kStampBatch, count); ++i) take_stamp(work.transcripts[i]);
    std::lock_guard<std::mutex> hold(work.lock);
    work.stamped[first / kStampBatch] = true;
    if (work.awaited_batch == first / kStampBatch) work.changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> hold(work.lock);
    work.changed.wait(hold, [&] { return work.misses_known; });
  }
  for (size_t k; (k = work.next_miss++) < work.misses.size();) {
    for (size_t i = work.misses[k]; i != SIZE_MAX; i = work.transcripts[i].next_same) {
      finish(work, i, handle(work.transcripts[i], work.search));
    }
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

void wait_listed(PassWork& work) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.changed.wait(hold, [&] { return work.listed; });
}

void wait_stamped(PassWork& work, size_t batch) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.awaited_batch = batch;
  work.changed.wait(hold, [&] { return work.stamped[batch]; });
}

// Transcript i's outcome when the summaries file answers it (or it is gone):
// ready, in outcomes[i]. False for a miss, or one handled with the first of
// its id. Called before any worker handles a miss, so no worker touches the
// outcomes yet.
bool settle(PassWork& work, const SummaryTable& table, size_t i) {
  const Transcript& t = work.transcripts[i];
  if (!t.first_of_id || t.next_same != SIZE_MAX) return false;
  Outcome& outcome = work.outcomes[i];
  if (t.stamp.empty()) return outcome.ready = true;
  auto it = table.find(t.id);
  if (it == table.end() || it->second.stamp != t.stamp || it->second.digest != t.digest) return false;
  outcome = Outcome{.ready = true, .summary = it->second.summary, .kept = it->second, .from_table = true};
  return true;
}

// The outcomes from transcript i on that are ready, at least one.
std::vector<Outcome> take_ready(PassWork& work, size_t i) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.awaited = i;
  work.changed.wait(hold, [&] { return work.outcomes[i].ready; });
  std::vector<Outcome> ready;
  for (; i < work.outcomes.size() && work.outcomes[i].ready; ++i) ready.push_back(std::move(work.outcomes[i]));
  return ready;
}

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
}

// Puts what the pass learned of each transcript, in listing order, into
// INDEX, the summaries file's entries and the search notes.
struct Publisher {
  PassWork& work;
  size_t next = 0;  // transcripts [0, next) are published
  std::vector<std::pair<std::string, KeptSummary>> kept{};
  bool changed = false;

  void publish(Outcome& outcome) {
    Transcript& t = work.transcripts[next++];
    if (outcome.summary) put_summary(outcome.summary, t.id);
    if (outcome.kept.summary) {
      kept.emplace_back(t.id, std::move(outcome.kept));
      changed |= !outcome.from_table;
    }
    if (!t.stamp.empty()) {  // the search index is kept by the same stamps
      note_for_search(work.search, std::move(t.path), std::move(t.id), std::move(t.stamp));
    }
    ++PROGRESS.done;
  }
};

void run_pass(unsigned workers, SearchPass& search) {
  // The summaries file is read while the workers list the projects and take
  // the transcripts' stamps.
  const SummaryTable* table = nullptr;
  std::exception_ptr failed;
  ThreadGroup reader;
  reader.run([&] {
    try {
      table = &load_summaries(workers);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  std::vector<std::string> folders = list_project_folders(PROJECTS_DIR);
  size_t folder_count = folders.size();
  PassWork work{.folders = std::move(folders), .search = search,
                .by_folder = std::vector<std::vector<Transcript>>(folder_count), .listing = workers};
  ThreadGroup threads;
  struct Release {  // on every way out, before the workers are joined, so that none waits for good
    PassWork& work;
    ~Release() { release_workers(work); }
  } release{work};
  for (unsigned w = 0; w < workers; ++w) threads.running.emplace_back([&work] { work_on(work); });
  wait_listed(work);
  size_t count = work.transcripts.size();
  PROGRESS.total = static_cast<int64_t>(count);
  PROGRESS.done = 0;
  std::unordered_set<std::string_view> ids(count);
  for (const Transcript& t : work.transcripts) ids.insert(t.id);
  keep_only(ids);
  reader.join();
  if (failed) std::rethrow_exception(failed);

  // Hits are published as their stamps come, up to the first miss: INDEX
  // keeps the listing order, so what follows a miss waits for it.
  Publisher publisher{work};
  publisher.kept.reserve(count);
  for (size_t batch = 0; batch < work.stamped.size(); ++batch) {
    wait_stamped(work, batch);
    for (size_t i = batch * kStampBatch; i < std::min((batch + 1) * kStampBatch, count); ++i) {
      if (!settle(work, *table, i) && work.transcripts[i].first_of_id) work.misses.push_back(i);
      if (publisher.next == i && work.outcomes[i].ready) publisher.publish(work.outcomes[i]);
    }
  }
  std::stable_sort(work.misses.begin(), work.misses.end(), [&](size_t a, size_t b) {
    return work.transcripts[a].bytes > work.transcripts[b].bytes;
  });
  tell_misses(work);
  while (publisher.next < count) {
    for (Outcome& outcome : take_ready(work, publisher.next)) publisher.publish(outcome);
  }
  threads.join();

  if (publisher.changed || publisher.kept.size() != table->size()) save_summaries(publisher.kept);
  remove_stale_temporaries();
}

}  // namespace

std::string digest_path(std::string_view id) { return CACHE_DIR + "/" + std::string(id) + ".json"; }

std::string _subagent_stamp(const std::string& path) {
  std::vector<std::string> subagents = list_subagent_transcripts(path);
  int64_t bytes = 0;
  for (const std::string& subagent : subagents) {
    struct stat st;
    if (::stat(subagent.c_str(), &st) == 0) bytes += st.st_size;
  }
  return std::to_string(subagents.size()) + ":" + std::to_string(bytes);
}

std::string stamp_of(const std::string& path, bool may_have_subagents) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(modified_time(st).tv_sec) + ":" + std::to_string(st.st_size) + ":" +
         (may_have_subagents ? _subagent_stamp(path) : "0:0");
}

void index_all() { index_all(0); }

void index_all(unsigned workers) {
  if (PROGRESS.indexing.exchange(true)) return;
  std::shared_ptr<SearchPass> search = begin_search_pass();
  try {
    run_pass(worker_count(workers), *search);
  } catch (...) {
    search.reset();
    PROGRESS.indexing = false;
    throw;
  }
  PROGRESS.indexing = false;
  PROGRESS.initial = false;
  finish_search_pass(*search);  // after the digests are published
}

void refresher() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(REFRESH_SECS));
    if (!PROGRESS.indexing) index_all_quietly();
  }
}

void index_all_quietly() {
  try {
    index_all();
  } catch (...) {
    // A failed pass waits for the refresher's next turn like any other.
  }
}

std::optional<Json> unstored_digest(const std::string& id) {
  std::optional<Unstored> session = unstored(id);
  if (!session) return std::nullopt;
  std::optional<Json> digest = parse_session(session->path);
  if (digest) digest->set("_stamp", Json(stamp_of(session->path)));
  return digest;
}

Json progress_json() {
  return Json(JsonObject{
      {"done", Json(PROGRESS.done.load())},
      {"total", Json(PROGRESS.total.load())},
      {"indexing", Json(PROGRESS.indexing.load())},
      {"initial", Json(PROGRESS.initial.load())},
  });
}

std::vector<Summary> copy_summaries() {
  std::lock_guard<std::mutex> lock(INDEX_LOCK);
  return summaries_in_index();
}

std::shared_ptr<const std::string> summaries_text() {
  static std::mutex text_lock;  // one writer at a time; the others wait and share its text
  static uint64_t text_version = UINT64_MAX;
  static std::shared_ptr<const std::string> text;
  std::lock_guard<std::mutex> hold(text_lock);
  std::vector<Summary> summaries;
  {
    std::lock_guard<std::mutex> lock(INDEX_LOCK);
    if (text && text_version == index_version) return text;
    text_version = index_version;
    summaries = summaries_in_index();
  }
  auto written = std::make_shared<std::string>();
  write_summaries(*written, summaries);
  text = std::move(written);
  return text;
}

}  // namespace vellumark
