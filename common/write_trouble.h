// What could not be written to the cache folder, and why: a full disk, a
// read-only folder, a file in the way. Each kind of store (the digests, the
// search index) keeps one record, so that a store that keeps failing is
// tried again after a wait that doubles with each failure, from
// kFirstRetry up to kLastRetry, rather than at every pass, which would
// read every transcript again to fail again. A store that works clears
// its record; retry_writes_now() makes every store due at once (a reindex
// the user asked for).
//
// Shared state: the records, under a lock of their own, held only to read
// or change one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

inline constexpr std::chrono::seconds kFirstRetry{30};
inline constexpr std::chrono::seconds kLastRetry{15 * 60};

struct WriteTrouble {
  std::string store;   // "digests", "search index"
  std::string reason;  // as the system or SQLite told it
  int failures = 0;    // in a row
  std::chrono::system_clock::time_point since{}, retry{};
};

// Store `store` failed for `reason`: its next try waits. A failure while it
// waits already (the next file of the same try) only gives the reason.
void write_failed(std::string_view store, std::string_view reason);

// Store `store` wrote what it was asked to.
void write_worked(std::string_view store);

// Whether `store` may try to write now: it has not failed, or its wait is
// over.
bool write_due(std::string_view store);

void retry_writes_now();

// Every store failing now, in the order they first failed.
std::vector<WriteTrouble> write_troubles();

// Puts `troubles` in the place of the records and gives back what was there;
// for a test that sets up a world of its own.
std::vector<WriteTrouble> exchange_write_troubles(std::vector<WriteTrouble> troubles);

}  // namespace vellumark
