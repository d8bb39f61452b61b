// `vellumark usage`: tokens and estimated cost by day, month or session, as
// GET /api/usage reports them, in aligned columns with a totals row, or as
// that endpoint's JSON with --json.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/usage_endpoint.h"
#include "app/commands.h"
#include "app/session_records.h"
#include "app/terminal_text.h"
#include "index/digest/prices.h"

namespace vellumark {

namespace {

// A --since or --until of a year or a month as the first or last day it holds.
std::string first_day(std::string date) {
  // Both tests run in turn, so a year gains "-01" twice: "2026" becomes "2026-01-01". A full day
  // passes through unchanged.
  if (date.size() == 4) date += "-01";
  if (date.size() == 7) date += "-01";
  return date;
}

std::string last_day(std::string date) {
  // A year passes through both lines: "2026" becomes "2026-12-31".
  if (date.size() == 4) date += "-12";
  if (date.size() == 7) date += "-31";  // compared as text, past every day of the month
  return date;
}

std::string grouped(std::string n) {
  // Inserts a comma every three digits from the right and stops before the front, so "1234567"
  // becomes "1,234,567" and "123" stays as it is.
  for (int at = static_cast<int>(n.size()) - 3; at > 0; at -= 3) n.insert(static_cast<size_t>(at), ",");
  return n;
}

std::string cost_text(const UsageSums& sums) {
  char text[32];
  std::snprintf(text, sizeof text, "$%.2f", sums.cost);
  // The digits between the sign and the point are grouped, and the point with its cents is put
  // back: 1234.5 prints as "$1234.50" and ends as "$1,234.50".
  std::string out = grouped(std::string(text + 1, std::strchr(text, '.'))) + std::strchr(text, '.');
  // " +?" marks a sum that holds tokens of a model with no list price.
  return "$" + out + (sums.unpriced ? " +?" : "");
}

std::vector<std::string> cells(const UsageSums& sums, std::string key) {
  // Cell order follows the header row: key, the four token kinds, their total, then cost.
  std::vector<std::string> out{std::move(key)};
  for (int64_t n : {sums.tokens.input, sums.tokens.output, sums.tokens.cache_creation, sums.tokens.cache_read,
                    total_tokens(sums.tokens)}) {
    out.push_back(grouped(std::to_string(n)));
  }
  out.push_back(cost_text(sums));
  return out;
}

void print_table(const UsageReport& report) {
  const std::string& group = report.query.group;
  bool colour = colour_for(STDOUT_FILENO);
  std::vector<std::vector<std::string>> rows;
  rows.push_back({group == "session" ? "Session" : group == "month" ? "Month" : "Date", "Input", "Output",
                  "Cache write", "Cache read", "Total tokens", "Cost"});
  std::vector<std::string> ids;
  for (const UsageGroup& row : report.rows) ids.push_back(row.key);
  // Titles are looked up only for a session report; other groups use an empty map.
  auto named = group == "session" ? sessions_named(ids) : std::unordered_map<std::string, SessionRecord>();
  for (const UsageGroup& row : report.rows) {
    std::string key = row.key;
    if (group == "session") {
      auto it = named.find(key);
      // Eight characters of the id, two spaces, then the title cut to 40 columns; an id the
      // records lack shows no title.
      key = key.substr(0, 8) + "  " + fit_columns(it == named.end() ? "" : it->second.title, 40);
    }
    rows.push_back(cells(row.sums, key));
  }
  rows.push_back(cells(report.totals.sums, "Total"));
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    // Widths are display columns, not bytes, so titles with wide or multi-byte characters still
    // line up.
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      std::string pad(widths[c] - display_width(rows[r][c]), ' ');
      // The first column is padded on the right. The others are padded on the left after a
      // two-space gap, so numbers line up at their last digit.
      line += c == 0 ? rows[r][c] + pad : "  " + pad + rows[r][c];
    }
    bool edge = r == 0 || r + 1 == rows.size();
    // Only the header and totals rows are bold. The other rows pass colour false, so the "0" code
    // is never written.
    std::fputs((paint(line, edge ? kBold : "0", colour && edge) + "\n").c_str(), stdout);
  }
  std::fputs(paint("Costs are estimates at list prices (" + std::string(kPriceTableSource) +
                       "); +? marks tokens of a model without one.\n",
                   kDim, colour)
                 .c_str(),
             stdout);
}

int run_usage(const Arguments& args) {
  // No operand means the daily report.
  std::string report_kind = args.operands.empty() ? "daily" : args.operands.front();
  UsageQuery q;
  if (report_kind == "daily") q.group = "day";
  else if (report_kind == "monthly") q.group = "month";
  else if (report_kind == "session") q.group = "session";
  else {
    std::fprintf(stderr, "vellumark usage: the report is daily, monthly or session, not '%s'\n", report_kind.c_str());
    // A report name other than the three ends the command with status 2 before any query runs.
    return 2;
  }
  // Partial dates are widened before the query: --since 2026 --until 2026-03 asks for 2026-01-01
  // to 2026-03-31.
  if (auto since = args.value("since")) q.from = first_day(*since);
  if (auto until = args.value("until")) q.to = last_day(*until);
  q.project = project_folder(args.value("project").value_or(""));
  refresh_sessions();
  UsageReport report = usage_report(q);
  // --json prints the endpoint's JSON for the same report instead of the table.
  if (args.has("json")) {
    std::string text;
    write_usage_report(text, report);
    std::fputs((text + "\n").c_str(), stdout);
  } else {
    print_table(report);
  }
  return 0;
}

}  // namespace

Subcommand usage_command() {
  // At most one operand is taken. None is also accepted, and run_usage then picks daily.
  return Subcommand{
      .name = "usage",
      .operands = "[daily|monthly|session]",
      .summary = "Tokens and estimated cost by day, month or session.",
      .description = "Adds up the tokens of every session's messages (each message once, at its last usage) "
                     "and their cost at list prices by the message's date, by local day (daily, the default), "
                     "month or session, with a totals row. Costs are estimates, not a bill; a model without a "
                     "list price shows 'no price'.",
      .switches =
          {
              {"since", 's', "DATE", "From this day on (YYYY-MM-DD; a year or a month from its first day).",
               ValueKind::date},
              {"until", 'u', "DATE", "Up to this day (a year or a month to its last day).", ValueKind::date},
              {"project", 'p', "DIR", "Only sessions that ran in DIR ('.' is this folder)."},
              {"json", 0, "", "Print the report as JSON, as GET /api/usage gives it."},
          },
      .max_operands = 1,
      .missing_operands = "",
      .run = run_usage,
  };
}

}  // namespace vellumark
