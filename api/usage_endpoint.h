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

#include "api/endpoint.h"

namespace vellumark {

struct UsageQuery {
  std::string group = "day", by = "model", from, to, project, session;
};

// The query read and checked; no value, with `error` set, when it is bad.
std::optional<UsageQuery> read_usage_query(std::string_view query, std::string& error);

// The report for `q` over USAGE as it is now.
Json usage_report(const UsageQuery& q);

Reply get_usage(std::string_view query);

}  // namespace vellumark
