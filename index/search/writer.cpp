#include "index/search/writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/thread_group.h"
#include "common/write_trouble.h"
#include "index/search/db.h"
#include "index/search/text.h"

namespace vellumark {

std::atomic<bool> SEARCH_COMPLETE{false};

namespace {

// Sessions replaced per transaction: each one's replacement stays whole, and
// a cold build does not pay for a commit per session.
constexpr size_t kTransactionBytes = 8 << 20;

// The memory that search texts handed over and not yet written may hold;
// past it, texts are let go and read again by the update that ends the pass,
// which parses their transcripts a second time. The writer shares the cores
// with the pass's parsers and falls behind, in cold passes of 10,000 sessions
// by 2-6 MB.
constexpr size_t kHandedBytes = 16 << 20;

// The writer is woken once this much is waiting rather than for each text:
// a wake-up is a system call for the parser that hands the text over and a
// switch for the writer, which in a cold pass of 10,000 sessions came to
// about a third of what gathering the texts costs.
constexpr size_t kWriteBatchBytes = 1 << 20;

std::mutex UPDATE_LOCK;  // held by writers and updates; also guards KNOWN and KNOWN_FILES
std::atomic<bool> DAMAGED{false};  // set by any reader, taken by the next update

// A session as the index holds it.
struct Stored {
  int64_t num;
  std::string stamp;
};

size_t bytes_held(const SearchText& text) {
  size_t bytes = sizeof(SearchText) + text.cwd.capacity() + text.ended.capacity() + text.spots.capacity();
  for (const std::string& column : text.columns) bytes += column.capacity();
  return bytes;
}

}  // namespace

struct SearchPass {
  struct Source {
    std::string path, stamp;
  };
  struct Handed {
    std::string id;
    Source source;
    SearchText text;
    size_t bytes;  // what it holds, counted against kHandedBytes
  };
  struct Note {
    std::string id;
    Source source;
  };
  using Notes = std::unordered_map<std::string, Source>;  // id → transcript

  std::mutex lock;  // guards the members below but the writer
  std::condition_variable handed_ready;
  std::vector<Note> notes;  // as noted; of one id noted twice the later counts
  std::vector<Handed> handed;  // not yet taken by the writer, in the order handed over
  size_t handed_bytes = 0;
  bool over = false;  // no more texts are coming for the writer
  ThreadGroup writer;

  std::once_flag held_once;
  std::unordered_map<std::string, Stored> held;  // by id, as the index held them when first asked

  ~SearchPass() { end_writer(); }

  // Lets the writer write what it holds, and waits for it.
  void end_writer() {
    {
      std::lock_guard<std::mutex> hold(lock);
      over = true;
    }
    handed_ready.notify_all();
    writer.join();
  }
};

namespace {

using Source = SearchPass::Source;
using Handed = SearchPass::Handed;
using Note = SearchPass::Note;
using Notes = SearchPass::Notes;

// What the writer has not taken, by id: the later of two texts of one id
// wins, as the later note does.
std::unordered_map<std::string, Handed> take_handed(SearchPass& pass) {
  std::lock_guard<std::mutex> hold(pass.lock);
  std::unordered_map<std::string, Handed> by_id;
  for (Handed& handed : pass.handed) by_id.insert_or_assign(handed.id, std::move(handed));
  pass.handed.clear();
  pass.handed_bytes = 0;
  return by_id;
}

// Whether a text was handed over for this very transcript and stamp.
bool handed_text(const std::string& id, const Source& source, const std::unordered_map<std::string, Handed>& handed) {
  auto it = handed.find(id);
  return it != handed.end() && it->second.source.path == source.path && it->second.source.stamp == source.stamp;
}

SearchText take_handed_text(const std::string& id, std::unordered_map<std::string, Handed>& handed) {
  auto it = handed.find(id);
  SearchText text = std::move(it->second.text);
  handed.erase(it);
  return text;
}

struct Writer {
  sqlite3* db;
  Statement delete_fts{db,
                       "INSERT INTO fts(fts, rowid, title, prompts, commits, replies, commands, paths, context, output) "
                       "SELECT 'delete', num, title, prompts, commits, replies, commands, paths, context, output "
                       "FROM docs WHERE num = ?1"};
  Statement delete_docs{db, "DELETE FROM docs WHERE num = ?1"};
  Statement delete_pieces{db, "DELETE FROM pieces WHERE num = ?1"};
  Statement delete_session{db, "DELETE FROM sessions WHERE num = ?1"};
  Statement insert_session{db,
                           "INSERT INTO sessions(id, stamp, cwd, ended, n_prompts) VALUES(?1, ?2, ?3, ?4, ?5)"};
  Statement insert_docs{db,
                        "INSERT INTO docs(num, title, prompts, commits, replies, commands, paths, context, output) "
                        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"};
  Statement insert_fts{db,
                       "INSERT INTO fts(rowid, title, prompts, commits, replies, commands, paths, context, output) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"};
  Statement insert_pieces{db, "INSERT INTO pieces(num, spots) VALUES(?1, ?2)"};

  void remove(int64_t num) {
    for (Statement* s : {&delete_fts, &delete_docs, &delete_pieces, &delete_session}) s->bind(1, num).run();
  }

  // The new session's number.
  int64_t add(const std::string& id, const std::string& stamp, const SearchText& text) {
    insert_session.bind(1, id).bind(2, stamp).bind(3, text.cwd).bind(4, text.ended).bind(5, text.n_prompts).run();
    int64_t num = sqlite3_last_insert_rowid(db);
    insert_pieces.bind(1, num).bind_blob(2, text.spots).run();
    for (Statement* s : {&insert_docs, &insert_fts}) {
      s->bind(1, num);
      for (int i = 0; i < kFieldCount; ++i) s->bind(i + 2, text.columns[i]);
      s->run();
    }
    return num;
  }
};

std::unordered_map<std::string, Stored> stored_sessions(sqlite3* db) {
  std::unordered_map<std::string, Stored> stored;
  Statement select(db, "SELECT id, num, stamp FROM sessions");
  while (select.step()) stored.emplace(select.text(0), Stored{select.integer(1), std::string(select.text(2))});
  return stored;
}

// What the index held after the last update, while its files are as that
// update left them: its sessions' count and the fingerprint of their ids
// and stamps, so that a pass that changed nothing is told so without opening
// the index or looking up each of its notes.
struct Known {
  size_t sessions = 0;
  uint64_t fingerprint = 0;
};
Known KNOWN;
std::string KNOWN_FILES;  // search_db_identity() then

// Independent of order, so that the notes and the index's rows compare
// without sorting either.
uint64_t fingerprint_step(std::string_view id, std::string_view stamp) {
  uint64_t h = std::hash<std::string_view>()(id) * 0x9e3779b97f4a7c15ULL ^ std::hash<std::string_view>()(stamp);
  return h ^ (h >> 31);
}

bool unchanged(const std::vector<Note>& notes) {
  if (KNOWN_FILES.empty() || KNOWN_FILES != search_db_identity() || notes.size() != KNOWN.sessions) return false;
  uint64_t fingerprint = 0;
  for (const Note& note : notes) fingerprint += fingerprint_step(note.id, note.source.stamp);
  return fingerprint == KNOWN.fingerprint;
}

void remember(sqlite3* db) {
  KNOWN = {};
  Statement select(db, "SELECT id, stamp FROM sessions");
  for (; select.step(); ++KNOWN.sessions) KNOWN.fingerprint += fingerprint_step(select.text(0), select.text(1));
}

// In a new process the stamps the index holds are read while the first pass
// runs, so that a pass that changed nothing need not open the index at its
// end.
void learn_known() {
  std::lock_guard<std::mutex> lock(UPDATE_LOCK);
  if (!KNOWN_FILES.empty()) return;
  std::string before = search_db_identity();
  if (before.empty()) return;
  try {
    if (Db db = open_search_db_for_reading()) remember(db.get());
  } catch (const std::exception&) {
    return;
  }
  if (search_db_identity() == before) KNOWN_FILES = before;
}

size_t text_bytes(const SearchText& text) {
  size_t bytes = 0;
  for (const std::string& column : text.columns) bytes += column.size();
  return bytes;
}

// Texts not handed over are read again from their transcripts, which costs
// more than writing them: on a rebuild (after a format change every text is
// read again) helper threads read them at most kReadAhead ahead of the writer.
constexpr size_t kReadAhead = 32;

struct ReadAhead {
  std::vector<std::string> paths;  // empty: the text was handed over
  std::vector<std::optional<SearchText>> texts;
  std::vector<bool> ready;
  size_t next = 0;   // the next text a helper reads
  size_t taken = 0;  // texts the writer has taken
  bool stop = false;
  std::mutex lock;
  std::condition_variable progress;

  explicit ReadAhead(std::vector<std::string> to_read)
      : paths(std::move(to_read)), texts(paths.size()), ready(paths.size()) {
    for (size_t i = 0; i < paths.size(); ++i) ready[i] = paths[i].empty();
  }

  void read() {
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
      progress.wait(hold, [&] { return stop || next >= paths.size() || next < taken + kReadAhead; });
      if (stop || next >= paths.size()) return;
      size_t i = next++;
      if (paths[i].empty()) continue;
      hold.unlock();
      std::optional<SearchText> text;
      try {
        text = read_search_text(paths[i]);
      } catch (const std::exception&) {
        // not stored, so it is read again by the next update
      }
      hold.lock();
      texts[i] = std::move(text);
      ready[i] = true;
      progress.notify_all();
    }
  }

  // Text i (none when it was handed over), taken in order; read now when no
  // helper has begun it.
  std::optional<SearchText> take(size_t i) {
    std::unique_lock<std::mutex> hold(lock);
    taken = i + 1;
    progress.notify_all();
    if (!ready[i] && next == i) {
      next = i + 1;
      hold.unlock();
      return read_search_text(paths[i]);
    }
    progress.wait(hold, [&] { return ready[i]; });
    return std::move(texts[i]);
  }

  void end() {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
    progress.notify_all();
  }
};

unsigned read_helpers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void update(sqlite3* db, const Notes& notes, std::unordered_map<std::string, Handed>& handed) {
  std::unordered_map<std::string, Stored> stored = stored_sessions(db);
  std::vector<int64_t> removed;
  for (const auto& [id, session] : stored) {
    if (notes.count(id) == 0) removed.push_back(session.num);
  }
  std::vector<const std::pair<const std::string, Source>*> changed;
  for (const auto& note : notes) {
    auto old = stored.find(note.first);
    if (old == stored.end() || old->second.stamp != note.second.stamp) changed.push_back(&note);
  }
  if (removed.empty() && changed.empty()) return;  // a warm pass writes nothing

  std::vector<std::string> to_read;
  size_t reads = 0;
  for (const auto* note : changed) {
    bool was_handed = handed_text(note->first, note->second, handed);
    to_read.push_back(was_handed ? std::string() : note->second.path);
    reads += !was_handed;
  }
  ReadAhead ahead(std::move(to_read));
  ThreadGroup helpers;
  struct EndReading {
    ReadAhead& ahead;
    ~EndReading() { ahead.end(); }  // before the helpers are joined
  } end_reading{ahead};
  // Where no thread can be made, the writer reads every text itself.
  for (size_t k = 0; k < std::min<size_t>(read_helpers(), reads) && helpers.try_run([&] { ahead.read(); }); ++k) {
  }

  Writer writer{db};
  size_t pending = 0;
  exec(db, "BEGIN");
  for (int64_t num : removed) writer.remove(num);
  for (size_t i = 0; i < changed.size(); ++i) {
    const auto& [id, source] = *changed[i];
    std::optional<SearchText> text = ahead.take(i);
    if (ahead.paths[i].empty()) text = take_handed_text(id, handed);
    if (auto old = stored.find(id); old != stored.end()) writer.remove(old->second.num);
    if (!text) continue;  // gone or unreadable: no stamp stored, so tried again next time
    writer.add(id, source.stamp, *text);
    pending += text_bytes(*text);
    if (pending > kTransactionBytes) {
      exec(db, "COMMIT; BEGIN");
      pending = 0;
    }
  }
  exec(db, "COMMIT");
}

// Lets go of the texts written, then gives those handed over since, waiting
// for them; none once the pass is over and every text is taken.
std::vector<Handed> next_handed(SearchPass& pass, std::vector<Handed> written = {}) {
  size_t freed = 0;
  for (const Handed& handed : written) freed += handed.bytes;
  written.clear();
  std::unique_lock<std::mutex> hold(pass.lock);
  pass.handed_bytes -= freed;
  pass.handed_ready.wait(hold, [&] { return pass.handed_bytes >= kWriteBatchBytes || pass.over; });
  return std::exchange(pass.handed, {});
}

// The writer's thread: while the pass runs, texts are written as they come,
// so that the index is built on the time the pass leaves over rather than
// after it. A text whose stamp the index already holds is passed over. On a
// failure the writer stops; the update that ends the pass does the rest.
void write_handed_texts(SearchPass& pass) {
  learn_known();
  std::vector<Handed> batch = next_handed(pass);
  if (batch.empty()) return;  // nothing parsed: the index is not opened
  if (!write_due(kSearchStore)) {  // it failed lately: the update that ends the pass tells
    std::lock_guard<std::mutex> hold(pass.lock);
    pass.over = true;
    return;
  }
  std::lock_guard<std::mutex> lock(UPDATE_LOCK);
  KNOWN_FILES.clear();
  try {
    Db db = open_search_db_for_writing();
    std::unordered_map<std::string, Stored> stored = stored_sessions(db.get());
    Writer writer{db.get()};
    size_t pending = 0;
    bool open = false;
    for (; !batch.empty(); batch = next_handed(pass, std::move(batch))) {
      for (Handed& handed : batch) {
        auto old = stored.find(handed.id);
        if (old != stored.end() && old->second.stamp == handed.source.stamp) continue;
        if (!open) exec(db.get(), "BEGIN");
        open = true;
        if (old != stored.end()) writer.remove(old->second.num);
        stored[handed.id] = {writer.add(handed.id, handed.source.stamp, handed.text), handed.source.stamp};
        pending += text_bytes(handed.text);
      }
      if (open && pending > kTransactionBytes) {
        exec(db.get(), "COMMIT");
        open = false;
        pending = 0;
      }
    }
    if (open) exec(db.get(), "COMMIT");
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> hold(pass.lock);
    pass.over = true;  // what is handed over from now on waits for the update
  }
}

}  // namespace

std::shared_ptr<SearchPass> begin_search_pass() {
  auto pass = std::make_shared<SearchPass>();
  if (!pass->writer.try_run([&pass = *pass] { write_handed_texts(pass); })) {
    pass->over = true;  // no thread to spare: what is handed over waits for the update
  }
  return pass;
}

void note_for_search(SearchPass& pass, std::string path, std::string id, std::string stamp) {
  std::lock_guard<std::mutex> hold(pass.lock);
  pass.notes.push_back(Note{std::move(id), Source{std::move(path), std::move(stamp)}});
}

bool wants_search_text(SearchPass& pass, const std::string& id, const std::string& stamp) {
  std::call_once(pass.held_once, [&] {
    try {
      if (Db db = open_search_db_for_reading()) pass.held = stored_sessions(db.get());
    } catch (const std::exception&) {
      // held stays empty: every text is wanted, as for an index that is missing
    }
  });
  auto it = pass.held.find(id);
  return it == pass.held.end() || it->second.stamp != stamp;
}

void hand_search_text(SearchPass& pass, const std::string& path, const std::string& id, const std::string& stamp,
                      SearchText text) {
  size_t bytes = bytes_held(text);
  std::lock_guard<std::mutex> hold(pass.lock);
  if (pass.handed_bytes + bytes > kHandedBytes) return;
  pass.handed_bytes += bytes;
  pass.handed.push_back(Handed{id, Source{path, stamp}, std::move(text), bytes});
  if (pass.handed_bytes >= kWriteBatchBytes) pass.handed_ready.notify_one();
}

void search_index_damaged() {
  DAMAGED = true;
  SEARCH_COMPLETE = false;
}

void finish_search_pass(SearchPass& pass) {
  pass.end_writer();
  std::lock_guard<std::mutex> lock(UPDATE_LOCK);
  std::vector<Note> noted = std::exchange(pass.notes, {});
  std::unordered_map<std::string, Handed> handed = take_handed(pass);
  // Its stamps may all be current while its text is not readable: an update
  // would find nothing to do.
  if (DAMAGED.exchange(false)) {
    remove_search_db();
    KNOWN_FILES.clear();
  }
  if (unchanged(noted)) {
    SEARCH_COMPLETE = true;
    return;
  }
  // An index that cannot be written is not tried at every pass: each try
  // reads every transcript missing from it again.
  if (!write_due(kSearchStore)) return;
  KNOWN_FILES.clear();
  Notes notes;
  for (Note& note : noted) notes.insert_or_assign(std::move(note.id), std::move(note.source));
  // A damaged file may open and fail only later: it is then built again at
  // once, from all the notes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 1) remove_search_db();
      {
        Db db = open_search_db_for_writing();
        update(db.get(), notes, handed);
        remember(db.get());
      }
      KNOWN_FILES = search_db_identity();  // once closed, as a checkpoint may write
      write_worked(kSearchStore);
      SEARCH_COMPLETE = true;
      return;
    } catch (const SearchDbError& error) {
      // What it holds is kept, to be read, and written again later.
      if (error.unwritable()) {
        write_failed(kSearchStore, error.what());
        return;
      }
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vellumark
