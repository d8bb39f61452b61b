#include "common/write_trouble.h"

#include <algorithm>
#include <utility>

#include "common/thread_annotations.h"

namespace vellumark {

namespace {

using Clock = std::chrono::system_clock;

Mutex trouble_lock;
std::vector<WriteTrouble> troubles GUARDED_BY(trouble_lock);

std::vector<WriteTrouble>::iterator find_store(std::string_view store) REQUIRES(trouble_lock) {
  return std::find_if(troubles.begin(), troubles.end(), [&](const WriteTrouble& t) { return t.store == store; });
}

}  // namespace

void write_failed(std::string_view store, std::string_view reason) {
  Clock::time_point now = Clock::now();
  MutexLock hold(trouble_lock);
  auto it = find_store(store);
  if (it == troubles.end()) {
    it = troubles.insert(troubles.end(), WriteTrouble{.store = std::string(store), .reason = {}, .since = now});
  }
  it->reason = reason;
  // Files failing one after another in one try (every digest of a pass) are
  // one failure: only a try made once the wait is over doubles it.
  if (it->failures > 0 && now < it->retry) return;
  // The shift is bounded so that it cannot overflow however long the store
  // fails.
  auto wait = std::min<Clock::duration>(kFirstRetry * (int64_t{1} << std::min(it->failures, 16)), kLastRetry);
  ++it->failures;
  it->retry = now + wait;
}

void write_worked(std::string_view store) {
  MutexLock hold(trouble_lock);
  if (auto it = find_store(store); it != troubles.end()) troubles.erase(it);
}

bool write_due(std::string_view store) {
  Clock::time_point now = Clock::now();
  MutexLock hold(trouble_lock);
  auto it = find_store(store);
  return it == troubles.end() || it->retry <= now;
}

void retry_writes_now() {
  Clock::time_point now = Clock::now();
  MutexLock hold(trouble_lock);
  for (WriteTrouble& t : troubles) t.retry = now;
}

std::vector<WriteTrouble> write_troubles() {
  MutexLock hold(trouble_lock);
  return troubles;
}

std::vector<WriteTrouble> exchange_write_troubles(std::vector<WriteTrouble> replacement) {
  MutexLock hold(trouble_lock);
  return std::exchange(troubles, std::move(replacement));
}

}  // namespace vellumark
