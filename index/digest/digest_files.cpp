// Digest files are read for their summary only while the summaries file
// cannot answer, so a read parses no more than the summary needs.
#include "index/digest/digest_files.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/files.h"
#include "common/thread_annotations.h"
#include "common/write_trouble.h"
#include "index/digest/parser.h"
#include "index/digest/stamp.h"
#include "index/digest/summaries_file.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

// The digest's bulk (every prompt, the tool counts) never reaches a summary;
// an unchanged session skips building it.
bool feeds_summary(std::string_view key) { return key != "prompts" && key != "tools"; }

bool names_transcript(std::string_view key) { return key == "path"; }

struct Unstored {
  std::string path, stamp;
  Summary summary;
};

Mutex unstored_lock;
std::unordered_map<std::string, Unstored> unstored GUARDED_BY(unstored_lock);  // session id → its transcript

}  // namespace

std::string digest_path(std::string_view id) { return CACHE_DIR + "/" + std::string(id) + ".json"; }

namespace {

std::string digest_format_path() { return CACHE_DIR + "/.digest-format"; }

// The cache folder whose digests this process knows current though its
// format file does not say so, and that file's mark then: a file changed
// since (by another process, or a cache made anew) is believed instead.
struct KnownCurrent {
  std::string cache;
  FileMark format_file;
};
Mutex known_lock;
KnownCurrent known_current GUARDED_BY(known_lock);

}  // namespace

bool digests_current() {
  std::string text;
  if (read_whole_file(digest_format_path(), text) && text == kDigestFormat) return true;
  FileMark now = mark_of(digest_format_path());
  MutexLock hold(known_lock);
  return !known_current.cache.empty() && known_current.cache == CACHE_DIR && known_current.format_file == now;
}

void mark_digests_current(bool all_stored) {
  if (all_stored && replace_file(digest_format_path(), kDigestFormat)) return;
  FileMark now = mark_of(digest_format_path());
  MutexLock hold(known_lock);
  known_current = {CACHE_DIR, now};
}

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

bool store_digest(const std::string& id, const std::string& path, const std::string& stamp, const Json& digest,
                  const Summary& summary) {
  bool stored = replace_file(digest_path(id), to_json_text(digest));
  if (stored) {
    write_worked(kDigestStore);
  } else {
    write_failed(kDigestStore, std::strerror(errno));
  }
  MutexLock hold(unstored_lock);
  if (stored) {
    unstored.erase(id);
  } else {
    unstored[id] = {path, stamp, summary};
  }
  return stored;
}

std::optional<Summary> unstored_summary(const std::string& id, const std::string& path, const std::string& stamp) {
  MutexLock hold(unstored_lock);
  auto it = unstored.find(id);
  if (it == unstored.end() || it->second.path != path || it->second.stamp != stamp) return std::nullopt;
  return it->second.summary;
}

std::optional<Json> unstored_digest(const std::string& id) {
  std::string path;
  {
    MutexLock hold(unstored_lock);
    auto it = unstored.find(id);
    if (it == unstored.end()) return std::nullopt;
    path = it->second.path;
  }
  std::optional<Json> digest = parse_session(path);
  if (digest) digest->set("_stamp", Json(stamp_of(path)));
  return digest;
}

std::optional<std::string> digest_transcript(std::string_view id) {
  {
    MutexLock hold(unstored_lock);
    if (auto it = unstored.find(std::string(id)); it != unstored.end()) return it->second.path;
  }
  // A long session's digest holds every prompt; only its path is wanted.
  std::string text;
  if (!read_whole_file(digest_path(id), text)) return std::nullopt;
  std::optional<Json> digest = parse_json(text, names_transcript);
  std::string_view path = digest ? text_of(digest->get("path")) : std::string_view();
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace vellumark
