/*
 * Turns one session transcript, a file of JSON lines, into a JSON digest of that session.
 * parse_session stats the file, then read_entries hands each line to parse_line, which walks only
 * the wanted keys through read_entry, read_message and read_block into a reused Entry.
 * add_main_entry folds each parsed Entry into one Digest, and the subagent transcripts are read
 * afterwards, adding only their assistant messages. Digest::to_json renders the result. The string
 * views in an Entry point into a per-thread parser, so each entry must be fully handled before the
 * next line is parsed.
 */
#include "index/parser.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <set>
#include <unordered_map>
#include <vector>

#include "common/line_reader.h"
#include "common/text.h"
#include "index/commit_messages.h"
#include "index/transcripts.h"

namespace vellumark {

namespace {

// Limits in code points: 300 for the first prompt, 600 for each listed prompt, 200 for each commit
// message.
constexpr size_t kFirstPromptCut = 300;
constexpr size_t kPromptCut = 600;
constexpr size_t kCommitCut = 200;

// Counts per key, in the order the keys were first met.
struct OrderedCounts {
  std::vector<std::pair<std::string, int64_t>> entries;
  // Maps each key to its index in entries. Both members grow together, so every index stays valid.
  std::unordered_map<std::string, size_t> position;

  void add(std::string_view key) {
    // The index is taken before emplace_back, so it names the new slot. Example: adding "a", "b",
    // "a" gives [("a",2),("b",1)].
    auto [it, inserted] = position.try_emplace(std::string(key), entries.size());
    if (inserted) {
      entries.emplace_back(key, 1);
    } else {
      ++entries[it->second].second;
    }
  }

  // The object's members keep the order in which keys were first met, not sorted order.
  Json to_json() const {
    JsonObject members;
    members.reserve(entries.size());
    for (const auto& [key, count] : entries) members.emplace_back(key, Json(count));
    return Json(std::move(members));
  }
};

struct Prompt {
  // Timestamp of the user entry that gave the prompt, or none when that entry had no text
  // timestamp.
  std::optional<std::string> t;
  std::string text;
};

// What a parse gathers; turned into the digest at the end.
struct Digest {
  std::string id, path;
  // File size in bytes from stat, taken before the file is read.
  int64_t size = 0;
  std::optional<std::string> cwd, git_branch, version, started, ended, ai_title, first_prompt,
      last_prompt;
  std::set<std::string, std::less<>> models;  // code point order, as UTF-8 byte order is
  bool sidechain = false;
  // n_messages counts only user prompts that were kept, not lines; n_subagents counts subagent
  // transcripts found, whether or not they read fully.
  int64_t n_messages = 0, output_tokens = 0, n_subagents = 0;
  OrderedCounts tools, written, edited;
  std::vector<Prompt> prompts;
  std::vector<std::string> commits;

  Json to_json() const;
};

// An absent value becomes JSON null.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// Keys are emitted in a fixed order. Models come out sorted, while tools, written and edited keep
// first-seen order.
Json Digest::to_json() const {
  JsonArray model_list(models.begin(), models.end());
  JsonArray prompt_list;
  prompt_list.reserve(prompts.size());
  for (const Prompt& p : prompts) {
    prompt_list.emplace_back(JsonObject{{"t", optional_text(p.t)}, {"text", Json(p.text)}});
  }
  JsonArray commit_list(commits.begin(), commits.end());
  return Json(JsonObject{
      {"id", Json(id)},
      {"path", Json(path)},
      {"size", Json(size)},
      {"cwd", optional_text(cwd)},
      {"gitBranch", optional_text(git_branch)},
      {"version", optional_text(version)},
      {"started", optional_text(started)},
      {"ended", optional_text(ended)},
      {"aiTitle", optional_text(ai_title)},
      {"firstPrompt", optional_text(first_prompt)},
      {"lastPrompt", optional_text(last_prompt)},
      {"models", Json(std::move(model_list))},
      {"sidechain", Json(sidechain)},
      {"nMessages", Json(n_messages)},
      {"outputTokens", Json(output_tokens)},
      {"tools", tools.to_json()},
      {"prompts", Json(std::move(prompt_list))},
      {"written", written.to_json()},
      {"edited", edited.to_json()},
      {"commits", Json(std::move(commit_list))},
      {"nSubagents", Json(n_subagents)},
  });
}

// ---- reading one line ---------------------------------------------------------
//
// Lines are read with simdjson's On-Demand API: only the keys below are
// visited, and everything else (tool results, images) is skipped without
// being copied, which is where nearly all of a transcript's bytes lie. A
// line is used only when its object reads to its end without an error; a
// value of an unexpected type is ignored. Duplicate keys: the last wins.

namespace od = simdjson::ondemand;
using simdjson::error_code;

using Text = std::optional<std::string_view>;

// Views point into the parser's buffers and stay valid only while the current line is handled. A
// tool_use block with no text name keeps "?".
struct ToolCall {
  std::string_view name = "?";
  std::string_view file_path, notebook_path, command;
};

struct Message {
  std::string_view model;
  int64_t output_tokens = 0;
  // Set only when content is a string; content_is_list is set only when it is an array, so other
  // types leave both unset.
  Text content_text;                    // content given as text
  bool content_is_list = false;
  std::vector<std::string_view> texts;  // the non-empty texts of its text blocks
  std::vector<ToolCall> tool_calls;
};

struct Entry {
  // Each Text is unset when its key is absent or holds a non-string.
  Text type, timestamp, ai_title, last_prompt, cwd, git_branch, version;
  bool sidechain = false, meta = false, has_message = false;
  Message message;
};

// An error that makes the line unusable, as opposed to a value of another
// type than expected.
bool broken(error_code e) { return e != simdjson::SUCCESS && e != simdjson::INCORRECT_TYPE; }

// Returns only errors that spoil the line. INCORRECT_TYPE falls through, so a value of the wrong
// type is simply treated as absent.
#define RETURN_IF_BROKEN(expr)           \
  do {                                   \
    error_code e_ = (expr);              \
    if (broken(e_)) return e_;           \
  } while (false)

// out is cleared before the type check, so for a duplicated key a later non-string erases an
// earlier string, keeping "last wins".
error_code read_text(od::value value, Text& out) {
  od::json_type type;
  RETURN_IF_BROKEN(value.type().get(type));
  out.reset();
  if (type != od::json_type::string) return simdjson::SUCCESS;
  std::string_view text;
  RETURN_IF_BROKEN(value.get_string().get(text));
  out = text;
  return simdjson::SUCCESS;
}

// Truthiness: true, a non-zero number, or a non-empty string, array or object. Null is false, and
// so is "" or 0. Example: "isSidechain": "no" reads as true.
error_code read_non_empty(od::value value, bool& out) {
  od::json_type type;
  RETURN_IF_BROKEN(value.type().get(type));
  out = false;
  switch (type) {
    case od::json_type::boolean: {
      bool b = false;
      RETURN_IF_BROKEN(value.get_bool().get(b));
      out = b;
      break;
    }
    case od::json_type::number: {
      double d = 0;
      RETURN_IF_BROKEN(value.get_double().get(d));
      out = d != 0;
      break;
    }
    case od::json_type::string: {
      std::string_view text;
      RETURN_IF_BROKEN(value.get_string().get(text));
      out = !text.empty();
      break;
    }
    case od::json_type::array: {
      od::array array;
      bool empty = true;
      RETURN_IF_BROKEN(value.get_array().get(array));
      RETURN_IF_BROKEN(array.is_empty().get(empty));
      out = !empty;
      break;
    }
    case od::json_type::object: {
      od::object object;
      bool empty = true;
      RETURN_IF_BROKEN(value.get_object().get(object));
      RETURN_IF_BROKEN(object.is_empty().get(empty));
      out = !empty;
      break;
    }
    case od::json_type::null:
      break;
  }
  return simdjson::SUCCESS;
}

// Calls on_field(key, value) for each member when `value` is an object;
// anything else has no members.
template <typename OnField>
error_code for_each_field(od::value value, OnField on_field) {
  od::json_type type;
  RETURN_IF_BROKEN(value.type().get(type));
  // A non-object yields no callbacks and no error, so the caller keeps its defaults.
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  RETURN_IF_BROKEN(value.get_object().get(object));
  for (auto member : object) {
    od::field field;
    RETURN_IF_BROKEN(std::move(member).get(field));
    std::string_view key;
    RETURN_IF_BROKEN(field.unescaped_key().get(key));
    RETURN_IF_BROKEN(on_field(key, field.value()));
  }
  return simdjson::SUCCESS;
}

// Reads one content block. Text blocks add their non-empty text; tool_use blocks add a ToolCall.
// Other types, such as tool results, are skipped.
error_code read_block(od::value value, Message& m) {
  Text type, text, name;
  bool named = false;
  ToolCall call;
  RETURN_IF_BROKEN(for_each_field(value, [&](std::string_view key, od::value v) -> error_code {
    if (key == "type") return read_text(v, type);
    if (key == "text") return read_text(v, text);
    if (key == "name") {
      named = true;
      return read_text(v, name);
    }
    if (key == "input") {
      // Cleared at each "input" key, so with duplicated input objects only the last one's paths
      // and command remain.
      call.file_path = call.notebook_path = call.command = {};
      return for_each_field(v, [&](std::string_view input_key, od::value input) -> error_code {
        std::string_view* target = input_key == "file_path"       ? &call.file_path
                                   : input_key == "notebook_path" ? &call.notebook_path
                                   : input_key == "command"       ? &call.command
                                                                  : nullptr;
        // Other input keys are skipped without being read, which On-Demand allows.
        if (target == nullptr) return simdjson::SUCCESS;
        Text found;
        RETURN_IF_BROKEN(read_text(input, found));
        *target = found.value_or("");
        return simdjson::SUCCESS;
      });
    }
    return simdjson::SUCCESS;
  }));
  if (type == std::string_view("text")) {
    if (text && !text->empty()) m.texts.push_back(*text);
  } else if (type == std::string_view("tool_use")) {
    // A name of another type than text counts like a missing one.
    call.name = named && name ? *name : "?";
    m.tool_calls.push_back(call);
  }
  return simdjson::SUCCESS;
}

error_code read_message(od::value value, Message& m) {
  // Reset so a later duplicate "message" key fully replaces the earlier one.
  m = Message{};
  return for_each_field(value, [&](std::string_view key, od::value v) -> error_code {
    if (key == "model") {
      Text model;
      RETURN_IF_BROKEN(read_text(v, model));
      m.model = model.value_or("");
    } else if (key == "usage") {
      // Reset first, so a usage object without output_tokens yields 0.
      m.output_tokens = 0;
      return for_each_field(v, [&](std::string_view usage_key, od::value u) -> error_code {
        if (usage_key != "output_tokens") return simdjson::SUCCESS;
        int64_t tokens = 0;
        error_code e = u.get_int64().get(tokens);
        if (broken(e) && e != simdjson::NUMBER_ERROR && e != simdjson::NUMBER_OUT_OF_RANGE) return e;
        // A value that is not an integer, or is out of int64 range, counts as 0 instead of
        // dropping the line.
        m.output_tokens = e == simdjson::SUCCESS ? tokens : 0;
        return simdjson::SUCCESS;
      });
    } else if (key == "content") {
      // A later "content" key discards what an earlier one gathered.
      m.content_text.reset();
      m.content_is_list = false;
      m.texts.clear();
      m.tool_calls.clear();
      od::json_type type;
      RETURN_IF_BROKEN(v.type().get(type));
      if (type == od::json_type::string) return read_text(v, m.content_text);
      if (type != od::json_type::array) return simdjson::SUCCESS;
      m.content_is_list = true;
      od::array blocks;
      RETURN_IF_BROKEN(v.get_array().get(blocks));
      for (auto element : blocks) {
        od::value block;
        RETURN_IF_BROKEN(std::move(element).get(block));
        RETURN_IF_BROKEN(read_block(block, m));
      }
    }
    return simdjson::SUCCESS;
  });
}

error_code read_entry(od::value root, Entry& e) {
  return for_each_field(root, [&](std::string_view key, od::value v) -> error_code {
    if (key == "type") return read_text(v, e.type);
    if (key == "timestamp") return read_text(v, e.timestamp);
    if (key == "isSidechain") return read_non_empty(v, e.sidechain);
    if (key == "aiTitle") return read_text(v, e.ai_title);
    if (key == "lastPrompt") return read_text(v, e.last_prompt);
    if (key == "cwd") return read_text(v, e.cwd);
    if (key == "gitBranch") return read_text(v, e.git_branch);
    if (key == "version") return read_text(v, e.version);
    if (key == "isMeta") return read_non_empty(v, e.meta);
    if (key == "message") {
      // Set even when the value is no object; the message then stays empty.
      e.has_message = true;
      return read_message(v, e.message);
    }
    return simdjson::SUCCESS;
  });
}

#undef RETURN_IF_BROKEN

// ---- entries ----------------------------------------------------------------

std::string_view non_empty_or(const Text& text, std::string_view fallback) {
  // Treats absent and "" alike, returning the fallback for both.
  return text && !text->empty() ? *text : fallback;
}

// The user text of a message's content, or no value.
std::optional<std::string> user_text(const Message& m) {
  // String content is taken as is. List content joins its text blocks with newlines, so ["a","b"]
  // becomes "a\nb". A list without text blocks gives no value.
  if (m.content_text) return std::string(*m.content_text);
  if (!m.content_is_list || m.texts.empty()) return std::nullopt;
  std::string joined(m.texts[0]);
  for (size_t i = 1; i < m.texts.size(); ++i) {
    joined += '\n';
    joined += m.texts[i];
  }
  return joined;
}

void extract_assistant(const Message& m, Digest& d) {
  // The find before emplace avoids building a std::string for a model already in the set, using
  // the heterogeneous std::less<>.
  if (!m.model.empty() && d.models.find(m.model) == d.models.end()) d.models.emplace(m.model);
  d.output_tokens += m.output_tokens;
  for (const ToolCall& call : m.tool_calls) {
    // Every call is counted, including ones named "?".
    d.tools.add(call.name);
    // file_path wins over notebook_path when both are set.
    std::string_view path = call.file_path.empty() ? call.notebook_path : call.file_path;
    if (call.name == "Write" && !path.empty()) {
      d.written.add(path);
    } else if ((call.name == "Edit" || call.name == "NotebookEdit") && !path.empty()) {
      d.edited.add(path);
    } else if (call.name == "Bash") {
      for (std::string& message : commit_messages(call.command)) {
        d.commits.emplace_back(cut_code_points(message, kCommitCut));
      }
    }
  }
}

void add_user_entry(const Entry& e, Digest& d) {
  // cwd is copied only while it is still unset or empty, so the first user entry with a non-empty
  // cwd fixes it. An entry without a cwd can reset an empty one to none.
  if (!d.cwd || d.cwd->empty()) {
    d.cwd = e.cwd ? std::optional<std::string>(*e.cwd) : std::nullopt;
  }
  // Unlike cwd, branch and version take the last non-empty value.
  if (std::string_view branch = non_empty_or(e.git_branch, ""); !branch.empty()) {
    d.git_branch = std::string(branch);
  }
  if (std::string_view version = non_empty_or(e.version, ""); !version.empty()) {
    d.version = std::string(version);
  }
  if (!e.has_message) return;
  std::optional<std::string> prompt = user_text(e.message);
  // Meta and noise entries still update cwd, branch and version above, but add no prompt and no
  // message count.
  if (!prompt || prompt->empty() || _is_noise_prompt(*prompt) || e.meta) return;

  ++d.n_messages;
  if (!d.first_prompt) d.first_prompt = std::string(cut_code_points(*prompt, kFirstPromptCut));
  d.prompts.push_back(Prompt{e.timestamp ? std::optional<std::string>(*e.timestamp) : std::nullopt,
                             std::string(cut_code_points(*prompt, kPromptCut))});
}

void add_main_entry(const Entry& e, Digest& d) {
  // started is the first non-empty timestamp in file order and ended the last one; they are not
  // compared as times.
  if (std::string_view timestamp = non_empty_or(e.timestamp, ""); !timestamp.empty()) {
    if (!d.started) d.started = std::string(timestamp);
    d.ended = std::string(timestamp);
  }
  if (e.sidechain) d.sidechain = true;

  std::string_view type = e.type.value_or("");
  // Only the listed types matter. An assistant entry without a message key is ignored.
  if (type == "ai-title") {
    if (std::string_view title = non_empty_or(e.ai_title, ""); !title.empty()) d.ai_title = std::string(title);
  } else if (type == "last-prompt") {
    if (std::string_view last = non_empty_or(e.last_prompt, ""); !last.empty()) {
      d.last_prompt = std::string(last);
    }
  } else if (type == "user") {
    add_user_entry(e, d);
  } else if (type == "assistant" && e.has_message) {
    extract_assistant(e.message, d);
  }
}

// Parses one line into `entry`: SUCCESS only for a JSON object that reads
// to its end.
error_code parse_line(od::parser& parser, const char* data, size_t length, size_t capacity,
                      Entry& entry) {
  // Any error, including a parse failure, returns at once and leaves entry partly filled; the
  // caller then discards it.
  od::document document;
  if (error_code e = parser.iterate(data, length, capacity).get(document)) return e;
  od::value root;
  if (error_code e = document.get_value().get(root)) return e;
  od::json_type type;
  if (error_code e = root.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::INCORRECT_TYPE;
  if (error_code e = read_entry(root, entry)) return e;
  // Nothing may follow the object: at the document's end there is no location.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// Reads the lines of one file as transcript entries; a line with invalid
// UTF-8 is repaired and parsed again, and lines that are not JSON objects
// are skipped.
template <typename OnEntry>
ReadOutcome read_entries(const std::string& path, OnEntry on_entry) {
  // One parser per thread, reused across lines and files, so concurrent parse_session calls never
  // share one. Entries are valid only inside on_entry.
  thread_local od::parser parser;
  Entry entry;
  return read_lines(path, [&](std::string_view line) {
    // Cleared per line so no value leaks from the previous line.
    entry = Entry{};
    error_code e = parse_line(parser, line.data(), line.size(), line.size() + kLinePadding, entry);
    // Only a UTF-8 error triggers a second try, on a repaired copy. padded_string supplies its own
    // padding, hence the different capacity.
    if (e == simdjson::UTF8_ERROR) {
      simdjson::padded_string repaired(repair_utf8(line));
      entry = Entry{};
      e = parse_line(parser, repaired.data(), repaired.size(), repaired.size() + simdjson::SIMDJSON_PADDING,
                     entry);
    }
    // Lines that fail for any other reason are dropped silently.
    if (e == simdjson::SUCCESS) on_entry(entry);
  });
}

}  // namespace

bool _is_noise_prompt(std::string_view text) {
  // Example: "  <command-name>" is noise after stripping, as is a prompt of only spaces.
  std::string_view s = strip_leading_space(text);
  return s.empty() || s.starts_with("<") || s.starts_with("Caveat:") ||
         s.starts_with("[Request interrupted");
}

std::optional<Json> parse_session(const std::string& path) {
  Digest d;
  d.id = session_id_of(path);
  d.path = path;
  struct stat st;
  // A file that cannot be stat'ed yields no digest.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  d.size = st.st_size;

  ReadOutcome outcome = read_entries(path, [&](const Entry& entry) { add_main_entry(entry, d); });
  // An unfinished read of the main file discards the whole digest, while the outcomes of subagent
  // reads are ignored.
  if (outcome != ReadOutcome::complete) return std::nullopt;

  std::vector<std::string> subagents = list_subagent_transcripts(path);
  d.n_subagents = static_cast<int64_t>(subagents.size());
  for (const std::string& subagent : subagents) {
    // Subagent lines add only models, tokens, tools, written and edited paths, and commits. Their
    // prompts, timestamps and sidechain flags are not used.
    read_entries(subagent, [&](const Entry& entry) {
      if (entry.type == std::string_view("assistant") && entry.has_message) extract_assistant(entry.message, d);
    });
  }
  return d.to_json();
}

}  // namespace vellumark
