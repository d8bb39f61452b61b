#include "index/indexer.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/files.h"
#include "common/text.h"
#include "index/parser.h"
#include "index/search_index.h"
#include "index/transcripts.h"
#include "platform/file_times.h"
#include "platform/settings.h"

namespace vellumark {

SessionIndex INDEX;
std::mutex INDEX_LOCK;
Progress PROGRESS;

namespace {

constexpr size_t kTitleCut = 120;
constexpr unsigned kMostWorkers = 4;  // each may hold a long line and its parse
constexpr std::string_view kSummariesFormat = R"({"format": "vellumark summaries", "version": 1})";

Json member_or_null(const Json& record, std::string_view key) {
  const Json* value = record.get(key);
  return value ? *value : Json();
}

size_t object_size(const Json* value) {
  const JsonObject* members = value ? value->object() : nullptr;
  return members ? members->size() : 0;
}

size_t array_size(const Json* value) {
  const JsonArray* items = value ? value->array() : nullptr;
  return items ? items->size() : 0;
}

std::string title_of(const Json& digest) {
  if (const Json* title = digest.get("aiTitle"); title && title->non_empty()) {
    if (const std::string* text = title->string()) return *text;
  }
  std::string_view first = text_of(digest.get("firstPrompt"));
  first = cut_code_points(first.substr(0, first.find('\n')), kTitleCut);
  return first.empty() ? "(empty session)" : std::string(first);
}

JsonArray html_reports(const Json* written) {
  JsonArray reports;
  if (const JsonObject* paths = written ? written->object() : nullptr) {
    for (const auto& [path, count] : *paths) {
      if (path.ends_with(".html")) reports.emplace_back(path);
    }
  }
  return reports;
}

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

void keep_only(const std::unordered_set<std::string>& ids) {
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

// A digest file's size and modification time: a summary kept beside it is
// good only while these are unchanged.
struct FileMark {
  int64_t size = -1, mtime_ns = -1;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {};
  timespec mtime = modified_time(st);
  return {st.st_size, mtime.tv_sec * 1000000000LL + mtime.tv_nsec};
}

// The digest's bulk (every prompt, the tool counts) never reaches a summary;
// an unchanged session skips building it.
bool feeds_summary(std::string_view key) { return key != "prompts" && key != "tools"; }

// The stored digest when its stamp matches, else none. Only the members that
// feed the summary are kept.
std::optional<Json> stored_digest(const std::string& file, const std::string& stamp) {
  std::string text;
  if (!read_whole_file(file, text)) return std::nullopt;
  std::optional<Json> digest = parse_json(text, feeds_summary);
  if (!digest || text_of(digest->get("_stamp")) != stamp || !digest->object()) return std::nullopt;
  return digest;
}

// Writes of replace_file killed half-way leave ".<name>.<pid>.<n>.tmp"
// behind. Those of a process that no longer runs, or of this one (its pass is
// the only writer, and it is not writing now), are stale. Only a killed
// process leaves them, so the first pass of each process, for each cache
// folder, looks for them.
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

// ---- the summaries file ---------------------------------------------------------

// One session as the summaries file keeps it: its summary, the stamp of the
// transcript it was cut for, and the mark of the digest file it was cut from.
struct KeptSummary {
  std::string stamp;
  FileMark digest;
  Summary summary;
};

using SummaryTable = std::unordered_map<std::string, KeptSummary>;

std::string summaries_path() { return CACHE_DIR + "/.summaries"; }

// The file as the last pass of this process wrote or read it, so that a pass
// reads it again only when it changed. Touched by the running pass alone.
struct LoadedSummaries {
  std::string path;
  FileMark mark;
  SummaryTable table;
};
LoadedSummaries loaded;

// A line that does not hold a whole entry is passed over (its session falls
// back to its digest file).
void read_summary_lines(std::string_view lines, SummaryTable& table) {
  for (size_t begin = 0; begin < lines.size();) {
    size_t end = std::min(lines.find('\n', begin), lines.size());
    std::optional<Json> line = parse_json(lines.substr(begin, end - begin));
    begin = end + 1;
    JsonObject* members = line ? line->object() : nullptr;
    if (!members || members->size() != 5 || members->back().first != "summary") continue;
    std::string_view id = text_of(line->get("id")), stamp = text_of(line->get("stamp"));
    Json& summary = members->back().second;
    FileMark digest{integer_of(line->get("digestSize"), -1), integer_of(line->get("digestMtime"), -1)};
    if (id.empty() || stamp.empty() || !summary.is_object() || digest == FileMark()) continue;
    table[std::string(id)] = {std::string(stamp), digest, std::make_shared<const Json>(std::move(summary))};
  }
}

// A file of another format holds nothing. A warm start spends most of its
// time here, so the lines are read in parts, one per worker.
SummaryTable read_summaries(std::string_view text, unsigned workers) {
  size_t header_end = std::min(text.find('\n'), text.size());
  if (text.substr(0, header_end) != kSummariesFormat) return {};
  std::string_view lines = text.substr(std::min(header_end + 1, text.size()));
  std::vector<std::string_view> parts;
  for (unsigned left = workers; left > 0 && !lines.empty(); --left) {
    size_t cut = left == 1 ? lines.size() : std::min(lines.find('\n', lines.size() / left), lines.size());
    parts.push_back(lines.substr(0, cut));
    lines = lines.substr(std::min(cut + 1, lines.size()));
  }
  std::vector<SummaryTable> tables(parts.size());
  {
    std::vector<std::thread> threads;
    for (size_t k = 1; k < parts.size(); ++k) {
      try {
        threads.emplace_back(read_summary_lines, parts[k], std::ref(tables[k]));
      } catch (const std::system_error&) {  // no thread to spare: this one reads it
        read_summary_lines(parts[k], tables[k]);
      }
    }
    if (!parts.empty()) read_summary_lines(parts[0], tables[0]);
    for (std::thread& thread : threads) thread.join();
  }
  SummaryTable table;
  for (SummaryTable& part : tables) table.merge(part);
  return table;
}

const SummaryTable& load_summaries(unsigned workers) {
  std::string path = summaries_path();
  FileMark mark = mark_of(path);
  if (path == loaded.path && mark == loaded.mark) return loaded.table;
  std::string text;
  loaded = {path, mark, read_whole_file(path, text) ? read_summaries(text, workers) : SummaryTable()};
  return loaded.table;
}

// Sessions in listing order. Written whole in one step, so a reader sees the
// old file or the new one; when it cannot be written the next pass falls
// back to the digest files.
void save_summaries(const std::vector<std::pair<std::string, KeptSummary>>& kept) {
  std::string text(kSummariesFormat);
  SummaryTable table;
  for (const auto& [id, entry] : kept) {
    text += "\n{\"id\": ";
    write_json_string(text, id);
    text += ", \"stamp\": ";
    write_json_string(text, entry.stamp);
    text += ", \"digestSize\": " + std::to_string(entry.digest.size) +
            ", \"digestMtime\": " + std::to_string(entry.digest.mtime_ns) + ", \"summary\": ";
    write_json(text, *entry.summary);
    text += '}';
    table[id] = entry;
  }
  std::string path = summaries_path();
  if (!replace_file(path, text)) return;
  loaded = {path, mark_of(path), std::move(table)};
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
};

// What a pass learns of one transcript.
struct Outcome {
  bool ready = false;
  Summary summary;          // none: skipped, INDEX not touched
  KeptSummary kept;         // for the summaries file, when its digest file is stored
  bool from_table = false;  // nothing new for the summaries file
};

// The work of one pass, shared by its workers: first every transcript's stamp
// is taken and tested against the summaries file, in listing order; then the
// rest are handled largest first. A session id met in more than one folder is
// handled in one piece, in listing order, so that the later transcript's
// digest is the one kept, as in a pass on one thread.
struct PassWork {
  std::vector<Transcript> transcripts;
  const SummaryTable& table;
  SearchPass& search;
  unsigned checking;                // workers still taking stamps; guarded by lock
  size_t awaited = 0;               // the outcome the calling thread waits for; guarded by lock
  std::vector<Outcome> outcomes{};  // by listing place; guarded by lock
  std::vector<size_t> misses{};     // first transcripts of ids to handle, then largest first
  std::atomic<size_t> next_check{0}, next_miss{0};
  std::mutex lock{};
  std::condition_variable changed{};
};

void finish(PassWork& work, size_t i, Outcome outcome) {
  outcome.ready = true;
  std::lock_guard<std::mutex> hold(work.lock);
  work.outcomes[i] = std::move(outcome);
  if (i == work.awaited) work.changed.notify_all();
}

void check(PassWork& work, size_t i) {
  Transcript& t = work.transcripts[i];
  t.stamp = stamp_of(t.path, t.may_have_subagents);
  t.bytes = bytes_of(t.stamp);
  if (!t.first_of_id) return;  // handled with the first transcript of its id
  if (t.next_same == SIZE_MAX) {
    if (t.stamp.empty()) return finish(work, i, Outcome());
    auto it = work.table.find(t.id);
    if (it != work.table.end() && it->second.stamp == t.stamp &&
        it->second.digest == mark_of(digest_path(t.id))) {
      return finish(work, i, Outcome{.summary = it->second.summary, .kept = it->second, .from_table = true});
    }
  }
  std::lock_guard<std::mutex> hold(work.lock);
  work.misses.push_back(i);
}

Outcome handle_miss(const Transcript& t, SearchPass& search_pass) {
  if (t.stamp.empty()) return Outcome();
  std::string file = digest_path(t.id);
  if (std::optional<Json> digest = stored_digest(file, t.stamp)) {
    auto summary = std::make_shared<const Json>(summary_of(*digest));
    return Outcome{.summary = summary, .kept = {t.stamp, mark_of(file), summary}};
  }
  std::optional<Unstored> earlier = unstored(t.id);
  if (earlier && earlier->path == t.path && earlier->stamp == t.stamp) {
    return Outcome{.summary = earlier->summary, .kept = {}};
  }
  SearchTextReader search;
  std::optional<Json> digest = parse_session(t.path, &search);
  if (!digest) return Outcome();
  hand_search_text(search_pass, t.path, t.id, t.stamp, std::move(search).take());
  digest->set("_stamp", Json(t.stamp));
  auto summary = std::make_shared<const Json>(summary_of(*digest));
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
  for (size_t i; (i = work.next_check++) < work.transcripts.size();) check(work, i);
  {
    std::unique_lock<std::mutex> hold(work.lock);
    if (--work.checking == 0) {
      std::stable_sort(work.misses.begin(), work.misses.end(), [&](size_t a, size_t b) {
        return work.transcripts[a].bytes > work.transcripts[b].bytes;
      });
      work.changed.notify_all();
    } else {
      work.changed.wait(hold, [&] { return work.checking == 0; });
    }
  }
  for (size_t k; (k = work.next_miss++) < work.misses.size();) {
    for (size_t i = work.misses[k]; i != SIZE_MAX; i = work.transcripts[i].next_same) {
      finish(work, i, handle(work.transcripts[i], work.search));
    }
  }
}

// The outcome of transcript i, once a worker has it.
Outcome take(PassWork& work, size_t i) {
  std::unique_lock<std::mutex> hold(work.lock);
  work.awaited = i;
  work.changed.wait(hold, [&] { return work.outcomes[i].ready; });
  return std::move(work.outcomes[i]);
}

std::vector<Transcript> list_pass_transcripts() {
  std::vector<Transcript> transcripts;
  std::unordered_map<std::string, size_t> last_of_id;
  for (ListedTranscript& listed : list_transcripts_with_folders(PROJECTS_DIR)) {
    Transcript t;
    t.id = session_id_of(listed.path);
    t.path = std::move(listed.path);
    t.may_have_subagents = listed.may_have_subagents;
    auto [it, first] = last_of_id.try_emplace(t.id, transcripts.size());
    if (!first) {
      transcripts[it->second].next_same = transcripts.size();
      it->second = transcripts.size();
      t.first_of_id = false;
    }
    transcripts.push_back(std::move(t));
  }
  return transcripts;
}

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
}

void run_pass(unsigned workers, SearchPass& search) {
  std::vector<Transcript> transcripts = list_pass_transcripts();
  PROGRESS.total = static_cast<int64_t>(transcripts.size());
  PROGRESS.done = 0;

  std::unordered_set<std::string> ids;
  for (const Transcript& t : transcripts) ids.insert(t.id);
  keep_only(ids);
  remove_stale_temporaries();
  const SummaryTable& table = load_summaries(workers);

  // Workers take stamps and parse; this thread alone puts the outcomes into
  // INDEX, in listing order.
  size_t count = transcripts.size();
  PassWork work{.transcripts = std::move(transcripts), .table = table, .search = search, .checking = workers,
                .outcomes = std::vector<Outcome>(count)};
  // Joined on every way out (std::jthread is not in every C++ library yet).
  struct Threads {
    std::vector<std::thread> running;
    ~Threads() { join(); }
    void join() {
      for (std::thread& thread : running) thread.join();
      running.clear();
    }
  } threads;
  for (unsigned w = 0; w < workers; ++w) threads.running.emplace_back([&work] { work_on(work); });
  std::vector<std::pair<std::string, KeptSummary>> kept;
  bool changed = false;
  for (size_t i = 0; i < work.transcripts.size(); ++i) {
    Outcome outcome = take(work, i);
    const Transcript& t = work.transcripts[i];
    const std::string& id = t.id;
    if (!t.stamp.empty()) note_for_search(work.search, t.path, id, t.stamp);  // search index: kept by the same stamps
    if (outcome.summary) put_summary(outcome.summary, id);
    if (outcome.kept.summary) {
      kept.emplace_back(id, std::move(outcome.kept));
      changed |= !outcome.from_table;
    }
    ++PROGRESS.done;
  }
  threads.join();

  if (changed || kept.size() != table.size()) save_summaries(kept);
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

Json summary_of(const Json& digest) {
  const Json* written = digest.get("written");
  return Json(JsonObject{
      {"id", member_or_null(digest, "id")},
      {"cwd", member_or_null(digest, "cwd")},
      {"gitBranch", member_or_null(digest, "gitBranch")},
      {"started", member_or_null(digest, "started")},
      {"ended", member_or_null(digest, "ended")},
      {"title", Json(title_of(digest))},
      {"firstPrompt", member_or_null(digest, "firstPrompt")},
      {"lastPrompt", member_or_null(digest, "lastPrompt")},
      {"nPrompts", member_or_null(digest, "nMessages")},
      {"outputTokens", member_or_null(digest, "outputTokens")},
      {"nWritten", Json(static_cast<int64_t>(object_size(written)))},
      {"nEdited", Json(static_cast<int64_t>(object_size(digest.get("edited"))))},
      {"nCommits", Json(static_cast<int64_t>(array_size(digest.get("commits"))))},
      {"htmlReports", Json(html_reports(written))},
      {"models", member_or_null(digest, "models")},
      {"sidechain", member_or_null(digest, "sidechain")},
      {"size", member_or_null(digest, "size")},
      {"nSubagents", digest.get("nSubagents") ? *digest.get("nSubagents") : Json(0)},
  });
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
  auto written = std::make_shared<std::string>("[");
  for (size_t i = 0; i < summaries.size(); ++i) {
    if (i != 0) *written += ", ";
    write_json(*written, *summaries[i]);
  }
  *written += ']';
  text = std::move(written);
  return text;
}

}  // namespace vellumark
