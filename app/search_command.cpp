// `vellumark search`: the ranked answer of /api/search, read from the search
// index in this process. The endpoint itself builds the answer, so the JSON
// is the API's to the byte and its rules (the query's size, the limit's
// bounds) hold here too; the plain form is printed from that JSON.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/search_endpoint.h"
#include "app/commands.h"
#include "app/session_records.h"
#include "app/terminal_text.h"

namespace vellumark {

namespace {

// As an HTML form encodes it, which api/query reads back.
std::string form_encoded(std::string_view text) {
  // Keeps the unreserved characters and writes every other byte as % and two upper-case hex
  // digits, high half first; a space becomes %20, not '+'. For example "a b" gives "a%20b".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Joins the operands with single spaces into q and adds a parameter only for each switch given, so
// the endpoint's own defaults apply to the rest; --since and --until become from and to. With
// operands foo and bar and -n 5 the query is "q=foo%20bar&limit=5".
std::string endpoint_query(const Arguments& args) {
  std::string words;
  for (const std::string& word : args.operands) words += (words.empty() ? "" : " ") + word;
  std::string query = "q=" + form_encoded(words);
  auto add = [&](const char* name, const char* switch_name) {
    if (auto value = args.value(switch_name)) query += std::string("&") + name + "=" + form_encoded(*value);
  };
  add("limit", "limit");
  add("from", "since");
  add("to", "until");
  // The folder is made absolute first, as sessions record it, so '.' matches sessions that ran in
  // the current folder.
  if (auto project = args.value("project")) query += "&project=" + form_encoded(project_folder(*project));
  return query;
}

// The snippet with each marked range painted.
std::string marked_snippet(const std::string& snippet, const Json* marks, bool colour) {
  std::string out;
  size_t done = 0;
  // Marks are [start, end] pairs counted in UTF-16 units and turned into byte offsets; done is the
  // byte up to which the snippet has been copied. For "abc" with [[1, 2]] the result is "a", a
  // painted "b", then "c".
  if (const JsonArray* ranges = marks ? marks->array() : nullptr) {
    for (const Json& range : *ranges) {
      const JsonArray* pair = range.array();
      if (!pair || pair->size() != 2) continue;
      size_t start = byte_at_utf16(snippet, static_cast<size_t>(integer_of(&(*pair)[0], 0)));
      size_t end = byte_at_utf16(snippet, static_cast<size_t>(integer_of(&(*pair)[1], 0)));
      // A range that is empty, reversed or starts inside one already painted is dropped, and its
      // text is shown plain; ranges must come in ascending order.
      if (start < done || end <= start) continue;
      out += snippet.substr(done, start - done);
      out += paint(std::string_view(snippet).substr(start, end - start), kMatch, colour);
      done = end;
    }
  }
  return out + snippet.substr(done);
}

// One block a session: its title; when, where and its id; its hits.
void print_results(const JsonArray& results) {
  bool colour = colour_for(STDOUT_FILENO);
  // Every id is gathered first so that the records are looked up together in one call.
  std::vector<std::string> ids;
  for (const Json& result : results) ids.emplace_back(text_of(result.get("id")));
  std::unordered_map<std::string, SessionRecord> records = sessions_named(ids);
  std::string out;
  for (const Json& result : results) {
    std::string id(text_of(result.get("id")));
    auto record = records.find(id);
    if (!out.empty()) out += "\n";
    // A result whose record is not found still prints, with "(not indexed)" for its title.
    out += paint(record == records.end() ? "(not indexed)" : record->second.title, kBold, colour) + "\n";
    out += paint(local_time(text_of(result.get("ended"))), kDim, colour) + "  " +
           paint(home_relative(text_of(result.get("cwd"))), kFolder, colour) + "  " + paint(id, kId, colour) + "\n";
    const JsonArray* hits = result.get("hits") ? result.get("hits")->array() : nullptr;
    if (!hits) continue;
    // "prompt 3": where the hit is, and the prompt it is in or follows.
    std::vector<std::string> labels;
    // The widest label sets the column. With "title" and "prompt 12" the width is 9, and "title"
    // is padded with four spaces so the snippets line up.
    size_t width = 0;
    for (const Json& hit : *hits) {
      std::string where(text_of(hit.get("where")));
      int64_t prompt = integer_of(hit.get("prompt"), 0);
      // A missing prompt reads as 0 and adds no number.
      if (prompt > 0) where.append(" ").append(std::to_string(prompt));
      width = std::max(width, where.size());
      labels.push_back(std::move(where));
    }
    for (size_t i = 0; i < hits->size(); ++i) {
      const Json& hit = (*hits)[i];
      labels[i].resize(width, ' ');
      out += "  " + paint(labels[i], kDim, colour) + "  " +
             marked_snippet(std::string(text_of(hit.get("snippet"))), hit.get("marks"), colour) + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
}

int run_search(const Arguments& args) {
  refresh_sessions();
  // The endpoint runs in this process; reply holds the status code and body it would send over
  // HTTP.
  Reply reply = get_search(endpoint_query(args));
  std::optional<Json> answer = parse_json(reply.body);
  // Any answer but 200 prints the endpoint's error text and exits 2, the usage-error status.
  if (reply.code != 200) {
    std::fprintf(stderr, "vellumark search: %s\n",
                 std::string(text_of(answer ? answer->get("error") : nullptr)).c_str());
    return 2;
  }
  const Json* results = answer ? answer->get("results") : nullptr;
  size_t found = results && results->array() ? results->array()->size() : 0;
  // A partial answer is still printed, after the warning.
  if (answer && answer->get("partial") && answer->get("partial")->non_empty()) {
    std::fputs("vellumark search: the search ran out of time; these are the sessions ranked by then\n", stderr);
  }
  if (args.has("json")) {
    // The body goes out as the endpoint sent it, even with no results; the exit status still
    // depends on the count.
    std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
    std::fputc('\n', stdout);
  } else if (found) {
    print_results(*results->array());
  }
  return found ? 0 : 1;
}

}  // namespace

Subcommand search_command() {
  return Subcommand{
      .name = "search",
      .operands = "<words...>",
      .summary = "Search the full text of every session, best first.",
      .description =
          "Searches every prompt and reply in full, titles, commit messages, commands, paths and the rest of "
          "each session, and prints the best sessions first: the title, when it last changed, its folder and id, "
          "then its best hits with the matched words marked. Every word must match; \"an exact phrase\", "
          "prefix* and -word work too (put words that begin with '-' after '--'). Exit status: 0 when sessions "
          "match, 1 when none do, 2 on a usage error.",
      .switches =
          {
              {"project", 'p', "DIR", "Only sessions that ran in DIR ('.' is this folder)."},
              {"since", 0, "DATE", "Only sessions active on or after DATE (YYYY-MM-DD, in UTC).", ValueKind::date},
              {"until", 0, "DATE", "Only sessions last active on or before DATE.", ValueKind::date},
              {"limit", 'n', "N", "Show at most N sessions (default 20, at most 200).", ValueKind::count},
              {"json", 0, "", "Print the answer as JSON, as GET /api/search gives it."},
          },
      .operand_kind = OperandKind::words,
      .min_operands = 1,
      .max_operands = SIZE_MAX,
      .missing_operands = "give the words to search for",
      .run = run_search,
  };
}

}  // namespace vellumark
