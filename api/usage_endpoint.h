// GET /api/usage: the tokens and estimated cost of the sessions in USAGE
// (index/digest/usage_store.h), grouped by day, week, month, project, model
// or session; the same report serves `vellumark usage` in a terminal.
//
// Query: group (day, the default; week; month; project; model; session),
// from and to (local dates, YYYY-MM-DD, both ends kept), project (a
// session's working folder, exactly), session (one session id), by (model,
// the default, or project: what each row is split into; none: rows not
// split, with no "by" member, which keeps a reply of every session small).
// Days, weeks (from
// Monday) and months are those of the local time zone; a request counts on
// the day its hour began.
//
// Reply: {"group", "by", "from", "to", "project", "prices": the price
// table's source, "rows": [row], "totals": row without "key"}; a row is
// {"key", "inputTokens", "outputTokens", "cacheCreationTokens",
// "cacheReadTokens", "totalTokens", "cost", "unpriced", "by": [part]}, where
// "cost" is the sum at list prices of the tokens of models with a price,
// "unpriced" is true when some of the row's tokens are of a model without
// one, and a part is {"key", the four counts, "totalTokens", "cost": a
// number, or null for a model without a price}. Time groups come in time
// order; the others by cost, then tokens, highest first. Session rows add
// "project" after "key". A bad group, by, from or to is 400 {"error": why}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoint.h"
#include "index/digest/usage_store.h"

namespace vellumark {

struct UsageQuery {
  std::string group = "day", by = "model", from, to, project, session;
};

// The query read and checked; no value, with `error` set, when it is bad.
std::optional<UsageQuery> read_usage_query(std::string_view query, std::string& error);

struct UsageSums {
  TokenCounts tokens;
  double cost = 0;
  bool unpriced = false;  // some tokens are of a model without a price
};

struct UsagePart {
  std::string_view key;  // a model's name or a project, in the report's `read`
  UsageSums sums;
};

struct UsageGroup {
  std::string key;
  Usage session;  // a session's row only: its usage, which names its project
  UsageSums sums;
  std::vector<UsagePart> parts;  // empty when the query's `by` is none
};

struct UsageReport {
  UsageQuery query;
  std::vector<UsageGroup> rows;  // in the reply's order
  UsageGroup totals;             // its key empty
  std::vector<Usage> read;       // every session's usage read, which the parts' keys are views of
};

// The report for `q` over USAGE as it is now.
UsageReport usage_report(const UsageQuery& q);

int64_t total_tokens(const TokenCounts& t);

// Appends the reply's JSON text, written as it goes rather than built as a
// tree: the rows of every session are most of a reply of megabytes.
void write_usage_report(std::string& out, const UsageReport& report);

Reply get_usage(std::string_view query);

}  // namespace vellumark
