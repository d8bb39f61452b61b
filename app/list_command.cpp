// `vellumark list`: the recent sessions, one line each, newest first; with
// --json the records the page's list is built from.
#include <unistd.h>

#include <cstdio>

#include "app/commands.h"
#include "app/session_records.h"
#include "app/terminal_text.h"

namespace vellumark {

namespace {

// Used when no --limit is given. A limit larger than the number of records is cut to that number
// by run_list.
constexpr size_t kDefaultLines = 20;

// {"sessions": [record, ...], "total": how many the folder holds}, the
// records in /api/summaries' form.
void print_json(const std::vector<SessionRecord>& records, size_t shown) {
  // Only the first `shown` records are written, but total counts all of them; 50 records with
  // --limit 5 give five summaries and "total": 50.
  std::vector<Summary> summaries;
  for (size_t i = 0; i < shown; ++i) summaries.push_back(records[i].summary);
  std::string out = "{\"sessions\": ";
  write_summaries(out, summaries);
  out += ", \"total\": " + std::to_string(records.size()) + "}\n";
  std::fputs(out.c_str(), stdout);
}

// date  id-prefix  folder  title, cut to the terminal's width when there is one.
void print_lines(const std::vector<SessionRecord>& records, size_t shown) {
  bool colour = colour_for(STDOUT_FILENO);
  size_t columns = terminal_columns(STDOUT_FILENO);
  for (size_t i = 0; i < shown; ++i) {
    const SessionRecord& record = records[i];
    // A session with no end time gets sixteen blanks in the time column.
    std::string when = record.ended.empty() ? std::string(16, ' ') : local_time(record.ended);
    // substr keeps a whole id that is shorter than eight characters.
    std::string id = record.id.substr(0, 8);
    std::string folder = home_relative(record.cwd);
    std::string title = record.title;
    // A width of 0 means no terminal, and then nothing is cut.
    if (columns) {
      size_t used = display_width(when) + 2 + display_width(id) + 2;
      // The title keeps 20 columns and the folder gets at most 40. With 100 columns, a 16-wide
      // time and an 8-wide id, used is 28 and the folder gets min(52, 40) = 40. With 40 columns it
      // gets 10.
      folder = fit_columns(folder, columns > used + 20 ? std::min<size_t>(columns - used - 20, 40) : 10);
      used += display_width(folder) + 2;
      // The title gets what is left, or nothing once the line is full.
      title = fit_columns(title, columns > used ? columns - used : 0);
    }
    std::string line = paint(when, kDim, colour) + "  " + paint(id, kId, colour) + "  " +
                       paint(folder, kFolder, colour) + "  " + title + "\n";
    std::fputs(line.c_str(), stdout);
  }
}

int run_list(const Arguments& args) {
  refresh_sessions();
  std::vector<SessionRecord> records = newest_sessions(project_folder(args.value("project").value_or("")));
  size_t limit = args.value("limit") ? std::stoul(*args.value("limit")) : kDefaultLines;
  // --limit 0 shows no lines, and the JSON still reports the total.
  size_t shown = std::min(limit, records.size());
  if (args.has("json")) {
    print_json(records, shown);
  } else {
    print_lines(records, shown);
  }
  return 0;
}

}  // namespace

Subcommand list_command() {
  return Subcommand{
      .name = "list",
      .operands = "",
      .summary = "List recent sessions, newest first, one line each.",
      .description = "Lists the most recent sessions, newest first: when each last changed (local time), the start "
                     "of its id (enough for 'vellumark resume'), its folder and its title.",
      .switches =
          {
              {"project", 'p', "DIR", "Only sessions that ran in DIR ('.' is this folder)."},
              {"limit", 'n', "N", "Show N sessions (default 20).", ValueKind::count},
              {"json", 0, "", "Print the sessions' records as JSON, as the page gets them."},
          },
      .missing_operands = "",
      .run = run_list,
  };
}

}  // namespace vellumark
