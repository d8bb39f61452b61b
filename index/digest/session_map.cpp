// The session map behind its lock, with a version that grows with every
// change, so that the list's written form is made once per change and shared
// by every reply until the next.
#include "index/digest/session_map.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/thread_annotations.h"

namespace vellumark {

namespace {

Mutex map_lock;
SessionMap sessions GUARDED_BY(map_lock);
uint64_t map_version GUARDED_BY(map_lock) = 0;

std::vector<Summary> summaries_in_map() REQUIRES(map_lock) {
  std::vector<Summary> summaries;
  summaries.reserve(sessions.entries().size());
  for (const auto& entry : sessions.entries()) summaries.push_back(entry.second);
  return summaries;
}

}  // namespace

bool put_session(const std::string& id, Summary summary) {
  MutexLock lock(map_lock);
  auto [slot, added] = sessions.find_or_add(id);
  if (*slot == summary) return added;
  *slot = std::move(summary);
  ++map_version;
  return added;
}

size_t keep_only_sessions(const std::unordered_set<std::string_view>& ids) {
  MutexLock lock(map_lock);
  if (sessions.entries().size() == ids.size()) {
    bool all_kept = std::all_of(sessions.entries().begin(), sessions.entries().end(),
                                [&](const auto& entry) { return ids.count(entry.first) != 0; });
    if (all_kept) return sessions.entries().size();
  }
  sessions.keep_if([&](const std::string& id) { return ids.count(id) != 0; });
  sessions.reserve(ids.size());  // the sessions the pass goes on to put
  ++map_version;
  return sessions.entries().size();
}

void order_sessions_from(size_t first, const std::vector<size_t>& places) {
  if (std::is_sorted(places.begin(), places.end())) return;
  MutexLock lock(map_lock);
  if (first + places.size() != sessions.entries().size()) return;  // the map was put in place of another meanwhile
  sessions.order_from(first, places);
  ++map_version;
}

bool has_session(std::string_view id) {
  MutexLock lock(map_lock);
  return sessions.contains(id);
}

Summary find_session(std::string_view id) {
  MutexLock lock(map_lock);
  return sessions.contains(id) ? sessions[id] : nullptr;
}

std::vector<bool> have_sessions(const std::vector<std::string_view>& ids) {
  std::vector<bool> known(ids.size(), false);
  MutexLock lock(map_lock);
  for (size_t i = 0; i < ids.size(); ++i) known[i] = sessions.contains(ids[i]);
  return known;
}

std::vector<Summary> copy_summaries() {
  MutexLock lock(map_lock);
  return summaries_in_map();
}

std::shared_ptr<const std::string> summaries_text() {
  static Mutex text_lock;  // one writer at a time; the others wait and share its text
  static uint64_t text_version GUARDED_BY(text_lock) = UINT64_MAX;
  static std::shared_ptr<const std::string> text GUARDED_BY(text_lock);
  MutexLock hold(text_lock);
  std::vector<Summary> summaries;
  {
    MutexLock lock(map_lock);
    if (text && text_version == map_version) return text;
    text_version = map_version;
    summaries = summaries_in_map();
  }
  auto written = std::make_shared<std::string>();
  write_summaries(*written, summaries);
  text = std::move(written);
  return text;
}

SessionMap exchange_session_map(SessionMap map) {
  MutexLock lock(map_lock);
  ++map_version;
  return std::exchange(sessions, std::move(map));
}

}  // namespace vellumark
