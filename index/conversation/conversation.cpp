#include "index/conversation/conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <list>
#include <mutex>

#include "common/checksum.h"
#include "common/files.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "index/digest/digest_files.h"
#include "index/digest/session_map.h"
#include "index/digest/stamp.h"
#include "index/transcript/entries.h"
#include "index/transcript/line_entries.h"
#include "index/transcript/listing.h"
#include "index/transcript/long_lines.h"

namespace vellumark {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

constexpr size_t kSummaryCut = 200;
constexpr size_t kMaxAgentId = 64;

// ---- the cache --------------------------------------------------------------

std::mutex CACHE_LOCK;
std::list<std::pair<std::string, std::shared_ptr<const ConversationMap>>> MAPS;  // last used first
// Scans under way, by path and stamp: a scan of a 200 MB transcript takes
// seconds, and a page opened several times at once would make one each.
std::unordered_map<std::string, std::shared_future<std::shared_ptr<const ConversationMap>>> SCANS;
std::unordered_map<std::string, std::string> TRANSCRIPTS;  // session id → transcript path

// ---- reading values of a parsed line -----------------------------------------

std::string_view text_at(object o, std::string_view key) {
  std::string_view s;
  if (o.at_key(key).get_string().get(s) != simdjson::SUCCESS) return {};
  return s;
}

bool flag_at(object o, std::string_view key) {
  bool b;
  return o.at_key(key).get_bool().get(b) == simdjson::SUCCESS && b;
}

// Only ids that can name a file beside the others are taken.
bool is_agent_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAgentId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The one line that names what a call did: the first of these members that
// is text, else the first text member, else the size of the first list.
std::string call_summary(element input_value) {
  object input;
  if (input_value.get_object().get(input) != simdjson::SUCCESS) return {};
  static constexpr std::string_view kKeys[] = {"command", "file_path", "notebook_path", "pattern",
                                               "url",     "query",     "description",   "prompt",
                                               "path",    "skill"};
  std::string_view found;
  for (std::string_view key : kKeys) {
    found = text_at(input, key);
    if (!found.empty()) break;
  }
  if (found.empty()) {
    for (simdjson::dom::key_value_pair member : input) {
      simdjson::dom::array items;
      if (member.value.get_string().get(found) == simdjson::SUCCESS && !found.empty()) break;
      if (member.value.get_array().get(items) == simdjson::SUCCESS) {
        return std::to_string(items.size()) + " " + std::string(member.key);
      }
    }
  }
  found = strip_space(found);
  std::string_view first_line = found.substr(0, found.find('\n'));
  std::string_view cut = cut_code_points(first_line, kSummaryCut);
  std::string summary(cut);
  if (cut.size() < found.size()) summary += "\u2026";
  return summary;
}

// The form a call is shown in, named by its tool: none (its input shown as
// JSON) for a tool not listed or an input without the member the form shows.
std::string_view call_form(std::string_view tool, element input_value) {
  object input;
  if (input_value.get_object().get(input) != simdjson::SUCCESS) return {};
  auto has_text = [&](std::string_view key) {
    std::string_view s;
    return input.at_key(key).get_string().get(s) == simdjson::SUCCESS;
  };
  simdjson::dom::array edits;
  if (tool == "Bash") return has_text("command") ? "shell" : "";
  if (tool == "Edit") return has_text("old_string") && has_text("new_string") ? "edit" : "";
  if (tool == "MultiEdit") return input.at_key("edits").get_array().get(edits) == simdjson::SUCCESS ? "edit" : "";
  if (tool == "Write") return has_text("content") ? "write" : "";
  if (tool == "Read" || tool == "NotebookRead") return has_text("file_path") || has_text("notebook_path") ? "read" : "";
  if (tool == "Grep" || tool == "Glob") return has_text("pattern") ? "search" : "";
  if (tool == "WebFetch") return has_text("url") ? "fetch" : "";
  if (tool == "WebSearch") return has_text("query") ? "fetch" : "";
  if (tool == "Task" || tool == "Agent") return has_text("prompt") || has_text("description") ? "task" : "";
  return {};
}

// The members of a call's input that its one-line form shows beside the
// summary: a read's line range, a search's folder and file filter, a task's
// kind of subagent. Long texts are cut as the summary is.
JsonObject call_brief(element input_value) {
  JsonObject brief;
  object input;
  if (input_value.get_object().get(input) != simdjson::SUCCESS) return brief;
  for (std::string_view key : {"offset", "limit"}) {
    int64_t number;
    if (input.at_key(key).get_int64().get(number) == simdjson::SUCCESS) brief.emplace_back(key, Json(number));
  }
  for (std::string_view key : {"path", "glob", "subagent_type"}) {
    std::string_view text = text_at(input, key);
    if (!text.empty()) brief.emplace_back(key, Json(cut_code_points(text, kSummaryCut)));
  }
  return brief;
}

// The exit code an error result reports on its first line, as a failed
// shell command's result does ("Exit code 2").
std::optional<int64_t> exit_code(std::string_view text) {
  constexpr std::string_view kPrefix = "Exit code ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  int64_t code = 0;
  size_t digits = 0;
  for (size_t at = kPrefix.size(); at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 9; ++at, ++digits) {
    code = code * 10 + (text[at] - '0');
  }
  size_t end = kPrefix.size() + digits;
  if (digits == 0 || (end < text.size() && text[end] != '\n' && text[end] != '\r')) return std::nullopt;
  return code;
}

// ---- entries of one line ------------------------------------------------------

// What reading one line needs besides the line, and where its entries go.
struct LineContext {
  const std::unordered_map<std::string, std::string>* agents = nullptr;  // for calls
  JsonArray* out = nullptr;  // entries are built only when set
  bool full = false;
};

// What a line gave: its entry count, which of them (if any) is a counted
// prompt, and the subagent run its tool result reports.
struct LineFacts {
  int64_t count = 0;
  int64_t prompt_at = -1;
  std::string result_id, agent_id;
};

struct LineReader {
  object line;
  const LineContext& ctx;
  LineFacts facts;
  Json t;
  bool sidechain;

  EntryFields fields;

  // The entry's top-level values are read as the digest reads them
  // (read_entry_fields: of a key given twice, the last).
  LineReader(object l, const LineContext& c) : line(l), ctx(c), fields(read_entry_fields(l)) {
    std::string_view timestamp = non_empty_text(fields.timestamp);
    t = timestamp.empty() ? Json() : Json(timestamp);
    bool flag = false;
    sidechain = fields.is_sidechain && fields.is_sidechain->get_bool().get(flag) == simdjson::SUCCESS && flag;
  }

  // Counts an entry; builds it only when the context collects entries.
  template <typename Fill>
  void add(std::string_view kind, Fill fill) {
    ++facts.count;
    if (!ctx.out) return;
    JsonObject entry{{"n", Json(int64_t{0})}, {"t", t}, {"kind", Json(kind)}};
    if (sidechain) entry.emplace_back("sidechain", Json(true));
    fill(entry);
    ctx.out->emplace_back(std::move(entry));
  }

  void add_text(std::string_view kind, std::string_view text) {
    add(kind, [&](JsonObject& e) { e.emplace_back("text", Json(text)); });
  }

  void read() {
    walk_line_entries(fields, [&](const LineEntry& entry) {
      // Counted by the one rule of what a prompt is, so that "prompt N"
      // names the same entry as the digest's.
      if (entry.prompt) facts.prompt_at = facts.count;
      switch (entry.kind) {
        case EntryKind::result: return read_result(object(entry.value->get_object()), entry.only_result);
        case EntryKind::call: return read_call(object(entry.value->get_object()));
        case EntryKind::reply: return read_reply(entry.text);
        case EntryKind::compaction:
          return add("compaction", [&](JsonObject& e) {
            if (entry.value) e.emplace_back("text", Json(entry.text));
          });
        default:
          return add_text(entry.kind == EntryKind::prompt         ? "prompt"
                          : entry.kind == EntryKind::interruption ? "interruption"
                                                                  : "note",
                          entry.text);
      }
    });
  }

  // The subagent run a result reports is named on its line, which holds one
  // result as Claude Code writes it; a line of several names none.
  void read_result(object block, bool alone) {
    std::string_view id = text_at(block, "tool_use_id");
    std::string_view agent;
    if (alone) {
      object report;
      if (line.at_key("toolUseResult").get_object().get(report) == simdjson::SUCCESS) {
        agent = text_at(report, "agentId");
        if (!is_agent_id(agent)) agent = {};
      }
      if (!agent.empty() && !id.empty()) {
        facts.result_id = std::string(id);
        facts.agent_id = std::string(agent);
      }
    }
    add("result", [&](JsonObject& e) {
      element content;
      std::string text;
      if (block.at_key("content").get(content) == simdjson::SUCCESS) text = content_text(content);
      e.emplace_back("id", Json(id));
      e.emplace_back("length", Json(static_cast<int64_t>(count_code_points(text))));
      bool error = flag_at(block, "is_error");
      e.emplace_back("isError", Json(error));
      if (std::optional<int64_t> code = error ? exit_code(text) : std::nullopt) e.emplace_back("exitCode", Json(*code));
      if (!agent.empty()) e.emplace_back("agentId", Json(agent));
      e.emplace_back("text", ctx.full ? Json(text) : Json(cut_code_points(text, kResultCut)));
    });
  }

  void read_reply(std::string_view text) {
    add("reply", [&](JsonObject& e) {
      object message;
      std::string_view model;
      if (fields.message && fields.message->get_object().get(message) == simdjson::SUCCESS) {
        model = text_at(message, "model");
      }
      e.emplace_back("text", Json(text));
      e.emplace_back("model", model.empty() ? Json() : Json(model));
      if (flag_at(line, "isApiErrorMessage")) e.emplace_back("isError", Json(true));
    });
  }

  void read_call(object block) {
    add("call", [&](JsonObject& e) {
      std::string_view id = text_at(block, "id");
      element input;
      bool has_input = block.at_key("input").get(input) == simdjson::SUCCESS;
      std::string_view tool = text_at(block, "name");
      e.emplace_back("tool", Json(tool));
      e.emplace_back("summary", Json(has_input ? call_summary(input) : std::string()));
      e.emplace_back("id", Json(id));
      if (ctx.agents) {
        if (auto it = ctx.agents->find(std::string(id)); it != ctx.agents->end()) {
          e.emplace_back("agentId", Json(it->second));
        }
      }
      if (std::string_view form = has_input ? call_form(tool, input) : ""; !form.empty()) {
        e.emplace_back("form", Json(form));
        if (JsonObject brief = call_brief(input); !brief.empty()) e.emplace_back("brief", Json(std::move(brief)));
      }
      if (ctx.full && has_input) {
        e.emplace_back("input", parse_json(simdjson::to_string(input)).value_or(Json()));
      }
    });
  }
};

LineFacts read_line(object line, const LineContext& ctx) {
  LineReader reader(line, ctx);
  reader.read();
  return std::move(reader.facts);
}

// Moves `path`'s map to the front of the cache (or stores `map` there).
void remember(const std::string& path, std::shared_ptr<const ConversationMap> map) {
  std::lock_guard<std::mutex> lock(CACHE_LOCK);
  std::erase_if(MAPS, [&](const auto& cached) { return cached.first == path; });
  MAPS.emplace_front(path, std::move(map));
  if (MAPS.size() > kMaxCachedMaps) MAPS.pop_back();
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> indexed_transcript(std::string_view id) {
  std::string key(id);
  if (!has_session(key)) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(CACHE_LOCK);
    if (auto it = TRANSCRIPTS.find(key); it != TRANSCRIPTS.end() && is_file(it->second)) return it->second;
  }
  // Looked up once per session: a digest file is read for it.
  std::optional<std::string> path = digest_transcript(id);
  if (!path) return std::nullopt;
  std::lock_guard<std::mutex> lock(CACHE_LOCK);
  if (TRANSCRIPTS.size() >= 4096) TRANSCRIPTS.clear();  // a bound, never reached in use
  return TRANSCRIPTS.insert_or_assign(key, std::move(*path)).first->second;
}

std::optional<std::string> subagent_transcript(const std::string& path, std::string_view agent_id) {
  if (!is_agent_id(agent_id)) return std::nullopt;
  std::string name = "agent-" + std::string(agent_id) + ".jsonl";
  for (std::string& subagent : list_subagent_transcripts(path)) {
    if (subagent.size() > name.size() && subagent.ends_with("/" + name)) return subagent;
  }
  return std::nullopt;
}

uint64_t file_edges(const std::string& path, std::optional<uint64_t> end) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!file.is_open() || ::fstat(file.fd, &st) != 0) return 0;
  uint64_t length = std::min<uint64_t>(end.value_or(static_cast<uint64_t>(st.st_size)), static_cast<uint64_t>(st.st_size));
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(length, 2 * kEdgeBytes)), '\0');
  size_t head = std::min(bytes.size(), kEdgeBytes);
  uint64_t tail_at = length - (bytes.size() - head);
  auto read_at = [&](char* to, size_t n, uint64_t at) {
    return n == 0 || ::pread(file.fd, to, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  };
  if (!read_at(bytes.data(), head, 0) || !read_at(bytes.data() + head, bytes.size() - head, tail_at)) return 0;
  return checksum(bytes) ^ length;
}

std::optional<ConversationMap> scan_conversation(const std::string& path, const ConversationMap* earlier) {
  ConversationMap map;
  map.stamp = stamp_of(path);
  map.edges = file_edges(path);
  if (earlier) {
    map.total = earlier->total;
    map.lines = earlier->lines;
    map.prompt_entries = earlier->prompt_entries;
    map.agents = earlier->agents;
    map.scanned = earlier->scanned;
    if (const auto& open = earlier->open_line) {  // taken again, whole now or not
      map.scanned = open->offset;
      map.total = open->total;
      map.lines.resize(open->lines);
      map.prompt_entries.resize(open->prompt_entries);
      if (!open->agent_call.empty()) map.agents.erase(open->agent_call);
    }
  }
  LineParser parser;
  LineContext count_only;
  std::optional<ConversationMap::OpenLine> last;
  ReadOutcome outcome = read_transcript_lines(path, map.scanned, [&](std::string_view text, uint64_t offset) {
    last = ConversationMap::OpenLine{offset, map.total, map.lines.size(), map.prompt_entries.size(), {}};
    object line;
    if (!parse_line_object(parser, text, line)) return true;
    LineFacts facts = read_line(line, count_only);
    if (facts.count == 0) return true;
    map.lines.push_back({offset, map.total});
    if (facts.prompt_at >= 0) map.prompt_entries.push_back(map.total + facts.prompt_at);
    if (!facts.agent_id.empty() && map.agents.emplace(facts.result_id, std::move(facts.agent_id)).second) {
      last->agent_call = std::move(facts.result_id);
    }
    map.total += facts.count;
    return true;
  });
  if (outcome != ReadOutcome::complete) return std::nullopt;
  // Whether a line end followed the last line is not known as the file was
  // read, so it is always taken again.
  if (last) {
    map.scanned = last->offset;
    map.open_line = std::move(last);
  }
  map.scanned_edges = file_edges(path, map.scanned);
  return map;
}

namespace {

// A map that the transcript has only grown past: a file no smaller than it
// was, whose bytes up to the map's last line have the same edges, and whose
// byte before that line still ends a line.
bool only_grew(const std::string& path, const ConversationMap& map) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < map.scanned) return false;
  if (map.scanned == 0) return true;
  if (file_edges(path, map.scanned) != map.scanned_edges) return false;
  char before = 0;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return file.is_open() && ::pread(file.fd, &before, 1, static_cast<off_t>(map.scanned - 1)) == 1 &&
         (before == '\n' || before == '\r');
}

}  // namespace

std::shared_ptr<const ConversationMap> conversation_map(const std::string& path) {
  std::string stamp = stamp_of(path);
  if (stamp.empty()) return nullptr;
  uint64_t edges = file_edges(path);
  std::string key = path + '\n' + stamp;
  std::shared_ptr<const ConversationMap> found, earlier;
  std::shared_future<std::shared_ptr<const ConversationMap>> under_way;
  std::promise<std::shared_ptr<const ConversationMap>> outcome;
  {
    std::lock_guard<std::mutex> lock(CACHE_LOCK);
    for (const auto& [cached_path, map] : MAPS) {
      if (cached_path != path) continue;
      (map->stamp == stamp && map->edges == edges ? found : earlier) = map;
    }
    if (!found) {
      if (auto it = SCANS.find(key); it != SCANS.end()) {
        under_way = it->second;
      } else {
        SCANS.emplace(key, outcome.get_future().share());
      }
    }
  }
  if (under_way.valid()) return under_way.get();
  if (!found) {
    // Whatever the scan gives, those waiting for it are answered and the
    // scan is no longer under way.
    struct Done {
      const std::string& key;
      std::promise<std::shared_ptr<const ConversationMap>>& outcome;
      std::shared_ptr<const ConversationMap> map;
      ~Done() {
        outcome.set_value(map);
        std::lock_guard<std::mutex> lock(CACHE_LOCK);
        SCANS.erase(key);
      }
    } done{key, outcome, nullptr};
    const ConversationMap* from = earlier && only_grew(path, *earlier) ? earlier.get() : nullptr;
    std::optional<ConversationMap> scanned = scan_conversation(path, from);
    if (!scanned) return nullptr;
    found = done.map = std::make_shared<const ConversationMap>(std::move(*scanned));
  }
  remember(path, found);
  return found;
}

JsonArray read_conversation(const std::string& path, const ConversationMap& map, int64_t from,
                            int64_t limit, bool full) {
  JsonArray entries;
  int64_t end = std::min(map.total, from + limit);
  if (from >= end) return entries;
  // The last line whose entries begin at or before `from`.
  auto line = std::upper_bound(map.lines.begin(), map.lines.end(), from,
                               [](int64_t n, const ConversationMap::Line& l) { return n < l.first_entry; });
  --line;
  int64_t number = line->first_entry;
  LineParser parser;
  JsonArray found;
  LineContext ctx{.agents = &map.agents, .out = &found, .full = full};
  read_transcript_lines(path, line->offset, [&](std::string_view text, uint64_t) {
    object parsed;
    if (!parse_line_object(parser, text, parsed)) return true;
    found.clear();
    read_line(parsed, ctx);
    for (Json& entry : found) {
      if (number >= from && number < end) {
        entry.set("n", Json(number));
        if (const std::string* kind = entry.get("kind")->string(); *kind == "prompt" || *kind == "compaction") {
          auto at = std::lower_bound(map.prompt_entries.begin(), map.prompt_entries.end(), number);
          if (at != map.prompt_entries.end() && *at == number) {
            entry.set("prompt", Json(static_cast<int64_t>(at - map.prompt_entries.begin())));
          }
        }
        entries.push_back(std::move(entry));
      }
      ++number;
    }
    return number < end;
  });
  return entries;
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct CaselessEqual {
  bool operator()(char a, char b) const { return ascii_lower(a) == ascii_lower(b); }
};

// Whether `text` holds `words`, ASCII letters of either case alike. A plain
// search: std::boyer_moore_horspool_searcher is missing from the LLVM C++
// library of older toolchains, macOS's among them.
bool holds_caseless(std::string_view text, std::string_view words) {
  return std::search(text.begin(), text.end(), words.begin(), words.end(), CaselessEqual()) != text.end();
}

// A word that stands in a JSON line as it is: printable ASCII that JSON
// never escapes. Such a word missing from a line without \u escapes is
// missing from every text in it, so the line need not be parsed.
bool stands_as_is(std::string_view word) {
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/'; });
}

}  // namespace

std::vector<int64_t> find_in_conversation(const std::string& path, const ConversationMap& map,
                                          std::string_view text) {
  std::vector<int64_t> found;
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty() || map.lines.empty()) return found;
  // A word may be in the entry's text or in its tool and summary.
  auto holds_all = [&](std::string_view entry_text, std::string_view named) {
    return std::all_of(words.begin(), words.end(), [&](std::string_view word) {
      return holds_caseless(entry_text, word) || holds_caseless(named, word);
    });
  };
  auto cannot_hold = [&](std::string_view line) {
    if (line.find("\\u") != std::string_view::npos) return false;
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return stands_as_is(word) && !holds_caseless(line, word); });
  };
  LineParser parser;
  JsonArray entries;
  LineContext ctx{.agents = nullptr, .out = &entries, .full = true};
  auto line = map.lines.begin();
  read_transcript_lines(path, line->offset, [&](std::string_view line_text, uint64_t offset) {
    while (line != map.lines.end() && line->offset < offset) ++line;
    if (line == map.lines.end()) return false;
    if (line->offset != offset) return true;  // a line that gives no entries
    if (cannot_hold(line_text)) return true;
    object parsed;
    if (!parse_line_object(parser, line_text, parsed)) return true;
    entries.clear();
    read_line(parsed, ctx);
    int64_t number = line->first_entry;
    for (const Json& entry : entries) {
      if (number >= map.total) return false;
      std::string named = std::string(text_of(entry.get("tool"))) + " " + std::string(text_of(entry.get("summary")));
      if (holds_all(text_of(entry.get("text")), named)) found.push_back(number);
      if (found.size() >= kMaxFound) return false;
      ++number;
    }
    return true;
  });
  return found;
}

}  // namespace vellumark
