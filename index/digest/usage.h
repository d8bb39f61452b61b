// The tokens a session used and what they cost, beside its digest (whose
// outputTokens sums every line, as it always has). The assistant tool writes
// one line per content block of a message, each with the message's usage so
// far, so per message (by message.id and requestId; a line without both is a
// message of its own) only the last usage seen counts, across the transcript
// and its subagent transcripts, read in that order. A token count that is
// negative or not a number counts 0; one past 64 bits, and every sum, stays
// at the largest value rather than wrapping.
//
// A session's usage is kept as rows by hour (UTC) and model, each priced
// request by request at the list price of its date (index/digest/prices.h):
// small enough to keep for every session in memory, fine enough to group by
// day in any time zone. Plain values; no shared state.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/digest/prices.h"
#include "index/transcript/entries.h"

namespace vellumark {

inline constexpr int64_t kNoTime = INT64_MIN;

struct UsageRow {
  int32_t hour = 0;    // hours since 1970, UTC, of its requests
  uint32_t model = 0;  // place in SessionUsage::models
  TokenCounts tokens;
  double cost = 0;     // US dollars; 0 for a model without a price
  bool operator==(const UsageRow&) const = default;
};

struct SessionUsage {
  std::string project;              // the session's working folder, else empty
  std::vector<std::string> models;  // as the transcripts name them; "" for none
  std::vector<UsageRow> rows;       // by hour, then model
  bool operator==(const SessionUsage&) const = default;
};

// One message as its last line with a usage gave it.
struct MessageUsage {
  uint32_t model = 0;      // in UsageTally::models
  int64_t time = kNoTime;  // seconds since 1970, UTC
  TokenCounts tokens;
};

// The messages of one session, gathered entry by entry. A message's lines
// mostly follow one another, so the last key is checked before the map, and
// the few model names are kept once: a line of a message already seen costs
// no allocation.
struct UsageTally {
  std::unordered_map<std::string, size_t> keyed;  // message id and request id → place in `messages`
  std::vector<MessageUsage> messages;
  std::vector<std::string> models{""};  // "" for none
  std::string key, last_key;            // room for the key being read, and the last message's
  size_t last = 0;                      // the last message's place in `messages`
  int64_t last_time = kNoTime;          // for a line without a timestamp
};

// Adds an assistant entry's usage (the caller has read its type).
void tally_usage(UsageTally& tally, simdjson::dom::object entry, const EntryFields& fields);

// The session's rows. A message without a readable timestamp of its own or
// before it takes the session's earliest.
SessionUsage session_usage(const UsageTally& tally, std::string project);

// The largest int64 for anything past it, 0 for a negative or non-number.
int64_t token_count(simdjson::simdjson_result<simdjson::dom::element> value);

int64_t saturating_add(int64_t a, int64_t b);

// An ISO 8601 time as transcripts write it ("2025-08-24T04:16:37.216Z", or
// with an offset) in seconds since 1970, UTC; kNoTime when it is not one.
int64_t utc_seconds(std::string_view timestamp);

}  // namespace vellumark
