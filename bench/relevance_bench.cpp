// relevance_bench: whether the search puts the session a user means first,
// for the kinds of query people type, over a history.
//
//   relevance_bench <HOME-dir> [--sample FILE]...
//
// Adds to the history under HOME (a generated one, say, for the noise of
// thousands of other sessions) the real transcripts given with --sample and
// a project of sessions written here: each holds what one query looks for,
// beside a rival that holds the same words the wrong way (scattered, as
// other words, retold in a compaction summary). Then runs a pass and each
// query, and prints the rank of the session expected first (a misspelt
// query: whether the right word is suggested, and the rank once it is
// searched), and how many queries put it first and in the first three (a
// misspelt query counts when the right word is suggested).
// The project is written again on every run; the history is left as it is.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/digest/pass.h"
#include "index/search/search.h"
#include "platform/process_limits.h"
#include "platform/settings.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = "-bench-relevance";
constexpr const char* kSampleId = "3a7770b4-aba3-46dd-b677-8fc2d71d4e06";

// ---- transcript lines ---------------------------------------------------------

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int tick = 0;

std::string line(std::string_view type, std::string_view content_json, std::string_view members = "") {
  char at[40];
  std::snprintf(at, sizeof at, "2026-06-01T10:%02d:%02d.000Z", tick / 60 % 60, tick % 60);
  ++tick;
  return std::string("{\"type\": \"") + std::string(type) + "\", \"cwd\": \"/bench/relevance\", \"timestamp\": \"" + at +
         "\"" + (members.empty() ? "" : ", ") + std::string(members) + ", \"message\": {\"role\": \"" +
         std::string(type) + "\", \"content\": " + std::string(content_json) + "}}";
}

std::string prompt(std::string_view text) { return line("user", quoted(text)); }
std::string summary(std::string_view text) { return line("user", quoted(text), "\"isCompactSummary\": true"); }
std::string reply(std::string_view text) {
  return line("assistant", "[{\"type\": \"text\", \"text\": " + quoted(text) + "}]");
}
// A tool call and its result.
std::vector<std::string> tool(std::string_view name, std::string_view input_json, std::string_view output,
                              bool error = false) {
  std::string id = "t" + std::to_string(tick);
  return {line("assistant", "[{\"type\": \"tool_use\", \"id\": \"" + id + "\", \"name\": \"" + std::string(name) +
                                "\", \"input\": " + std::string(input_json) + "}]"),
          line("user", "[{\"type\": \"tool_result\", \"tool_use_id\": \"" + id + "\", \"content\": " + quoted(output) +
                           ", \"is_error\": " + (error ? "true" : "false") + "}]")};
}
std::vector<std::string> bash(std::string_view command, std::string_view output, bool error = false) {
  return tool("Bash", "{\"command\": " + quoted(command) + "}", output, error);
}

struct Session {
  std::string id;
  std::vector<std::string> lines;
};

std::string id_of(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", n);
  return id;
}

Session session(int n, std::vector<std::vector<std::string>> parts) {
  Session s{id_of(n), {}};
  for (auto& part : parts) s.lines.insert(s.lines.end(), part.begin(), part.end());
  return s;
}

// ---- the cases ----------------------------------------------------------------

struct Case {
  std::string kind, query;
  std::string expected;    // the id expected first
  std::string suggestion;  // for a misspelt query: the query suggested
};

struct Corpus {
  std::vector<Session> sessions;
  std::vector<Case> cases;
};

Corpus corpus() {
  Corpus c;
  int n = 1;
  auto add = [&](std::vector<std::vector<std::string>> parts) {
    c.sessions.push_back(session(n, std::move(parts)));
    return id_of(n++);
  };
  // Text pasted from an error or a log: the session holding it in order,
  // against one holding every word, more often, scattered.
  const char* pasted[][2] = {
      {"connection reset by peer while reading response header from upstream",
       "the upstream header was fine; reading the response works; while the peer was down the connection "
       "reset itself, by design, from the upstream side"},
      {"Cannot read properties of undefined reading map",
       "the map is undefined until the properties load; reading it early: cannot happen, read the map later"},
      {"fatal refusing to merge unrelated histories",
       "the histories look unrelated; merge them later; refusing a merge is not fatal"},
      {"segmentation fault core dumped after free",
       "free the core buffers after the fault handler; the segmentation of the dumped log"},
      {"No module named yaml",
       "a module for yaml named loader; no, keep the module named as before"},
  };
  for (auto& [text, scattered] : pasted) {
    std::string target = add({{prompt(std::string("it fails with: ") + text)}, {reply("Let me look.")}});
    add({{prompt(scattered)}, {reply(scattered)}, {prompt(scattered)}});
    c.cases.push_back({"pasted", text, target, ""});
  }
  // Pieces of an identifier typed together.
  const char* identifiers[][2] = {
      {"LayoutCacheEntryView", "CacheEntry"},
      {"parseSessionFile", "SessionFile"},
      {"HttpRequestTimeoutError", "RequestTimeout"},
      {"useQueryClient", "QueryClient"},
  };
  for (auto& [whole, pieces] : identifiers) {
    std::string target = add({{prompt(std::string("rename ") + whole + " and fix its callers")}});
    c.cases.push_back({"camelCase", pieces, target, ""});
  }
  // An inflection of a word that is there.
  const char* inflections[][2] = {
      {"split the upload into a batch of fifty", "batches"},
      {"write the migration for the orders table", "migrations"},
      {"the client retries three times before it gives up", "retry"},
      {"rebuild the glossary of the wiki", "glossaries"},
  };
  for (auto& [text, query] : inflections) {
    std::string target = add({{prompt(text)}});
    c.cases.push_back({"inflection", query, target, ""});
  }
  // A typo: the indexed word suggested, then found.
  const char* typos[][3] = {
      {"upgrade the kubernetes cluster", "kubernets", "kubernetes"},
      {"move the reports to postgres", "postgrse", "postgres"},
      {"serialize the settings as JSON", "serilaize", "serialize"},
      {"pin the dependency on the parser", "dependancy", "dependency"},
      {"the socket should receive the whole frame", "recieve", "receive"},
  };
  for (auto& [text, query, right] : typos) {
    std::string target = add({{prompt(text)}});
    c.cases.push_back({"typo", query, target, right});
  }
  // A word only a tool's output holds.
  std::string output_target = add({{prompt("run the auth tests")},
                                   bash("pytest tests/auth", "FAILED tests/auth/test_refresh.py::test_rotate_refresh_secret"),
                                   {reply("One test fails; looking at it.")}});
  c.cases.push_back({"output", "rotate_refresh_secret", output_target, ""});
  c.cases.push_back({"output", "test_rotate_refresh_secret", output_target, ""});
  c.cases.push_back({"output", "ECONNREFUSED",
                     add({{prompt("start the dev server")}, bash("npm run dev", "Error: connect ECONNREFUSED 127.0.0.1:5432")}),
                     ""});
  c.cases.push_back({"output", "frobnicate_widget",
                     add({{prompt("what does the helper do?")},
                          tool("Read", "{\"file_path\": \"/src/helpers.py\"}", "def frobnicate_widget(w):\n    return w")}),
                     ""});
  // Words first said in one session and retold by another's compaction summary.
  const char* retold[] = {"quasar telemetry exporter", "sharded ledger compaction", "onboarding checklist wizard"};
  for (const char* words : retold) {
    std::string original = add({{prompt(std::string("set up the ") + words)}, {reply("Done.")}});
    std::string again = std::string("This session is being continued from a previous conversation. The ") + words +
                        " was set up; the " + words + " needs tests; the " + words + " is documented.";
    add({{summary(again)}, {prompt("carry on")}});
    c.cases.push_back({"summary", words, original, ""});
  }
  return c;
}

// The real transcript's own queries, expected to find it first.
std::vector<Case> sample_cases() {
  return {
      {"sample", "testdisk", kSampleId, ""},
      {"sample", "you deleted my folder", kSampleId, ""},
      {"sample", "claude-parser does not exist", kSampleId, ""},
      {"sample", "bash context is stuck", kSampleId, ""},
      {"sample", "Trash", kSampleId, ""},
  };
}

int rank_of(const std::string& query, const std::string& id) {
  std::vector<vellumark::SearchResult> results = vellumark::search_sessions(query, 20, {});
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].id == id) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> samples;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sample") == 0 && i + 1 < argc) samples.push_back(argv[++i]);
  }
  if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0) {
    std::fprintf(stderr, "usage: relevance_bench <HOME-dir> [--sample FILE]...\n");
    return 2;
  }
  ::setenv("HOME", fs::absolute(argv[1]).c_str(), 1);
  vellumark::set_process_limits();
  vellumark::fix_settings();
  if (!vellumark::create_cache_dir()) return 1;

  Corpus c = corpus();
  fs::path dir = fs::path(vellumark::PROJECTS_DIR) / kFolder;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const Session& s : c.sessions) {
    std::ofstream out(dir / (s.id + ".jsonl"));
    for (const std::string& l : s.lines) out << l << '\n';
  }
  for (const std::string& sample : samples) {
    fs::copy_file(sample, dir / fs::path(sample).filename(), fs::copy_options::overwrite_existing);
  }
  if (!samples.empty()) {
    std::vector<Case> more = sample_cases();
    c.cases.insert(c.cases.end(), more.begin(), more.end());
  }
  vellumark::index_all();

  int first = 0, top3 = 0;
  std::printf("%-11s %-72s %s\n", "kind", "query", "rank (0: not in the first 20)");
  for (const Case& q : c.cases) {
    std::string searched = q.query;
    std::string note;
    if (!q.suggestion.empty()) {
      std::optional<std::string> offered = vellumark::suggest_query(q.query);
      note = " suggested: " + offered.value_or("(none)");
      if (offered) searched = *offered;
      if (offered != q.suggestion) searched = "";
    }
    int rank = searched.empty() ? 0 : rank_of(searched, q.expected);
    // A misspelt word is put right when the right word is suggested; the
    // rank of the session once it is searched is told beside.
    bool suggested = !q.suggestion.empty() && !searched.empty();
    first += rank == 1 || suggested;
    top3 += (rank >= 1 && rank <= 3) || suggested;
    std::printf("%-11s %-72s %d%s\n", q.kind.c_str(), q.query.c_str(), rank, note.c_str());
  }
  std::printf("%zu queries: %d first, %d in the first three\n", c.cases.size(), first, top3);
  return 0;
}
