/*
 * Builds a session's digest from its transcript. parse_session stats the file and passes every
 * entry of the main transcript to a Digest accumulator. It then reads each subagent transcript
 * listed beside it, taking only assistant entries, and turns the Digest into JSON with to_json.
 * Main entries supply times, title, last prompt, folder, branch, version and prompts. Assistant
 * entries from either kind of transcript add models, output tokens, tool counts, files written or
 * edited, and commit messages found in Bash commands. The optional search and usage sinks receive
 * each entry as it passes.
 */
#include "index/digest/parser.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "common/line_reader.h"
#include "common/ordered_map.h"
#include "common/text.h"
#include "index/transcript/commit_messages.h"
#include "index/transcript/entries.h"
#include "index/transcript/listing.h"

namespace vellumark {

namespace {

using simdjson::dom::element;

constexpr size_t kFirstPromptCut = 300;
constexpr size_t kPromptCut = 600;
constexpr size_t kCommitCut = 200;

// Counts per key, in the order the keys were first met.
using OrderedCounts = OrderedMap<int64_t>;

// Keys come out in the order they were first counted: tools used as Bash, Read, Bash give
// {"Bash":2,"Read":1}.
Json counts_json(const OrderedCounts& counts) {
  JsonObject members;
  members.reserve(counts.entries().size());
  for (const auto& [key, count] : counts.entries()) members.emplace_back(key, Json(count));
  return Json(std::move(members));
}

struct Prompt {
  std::optional<std::string> t;
  std::string text;
};

// What a parse gathers; turned into the digest at the end.
struct Digest {
  std::string id, path;
  int64_t size = 0;
  std::optional<std::string> cwd, git_branch, version, started, ended, ai_title, first_prompt,
      last_prompt;
  std::set<std::string, std::less<>> models;  // code point order, as UTF-8 byte order is
  bool sidechain = false;
  int64_t n_messages = 0, output_tokens = 0, n_subagents = 0;
  OrderedCounts tools, written, edited;
  std::vector<Prompt> prompts;
  std::vector<std::string> commits;

  Json to_json() const;
};

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// Every member is written even when empty or null, so readers always find each key. Models come
// out sorted, counts in first-met order, and prompts and commits in transcript order.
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
      {"tools", counts_json(tools)},
      {"prompts", Json(std::move(prompt_list))},
      {"written", counts_json(written)},
      {"edited", counts_json(edited)},
      {"commits", Json(std::move(commit_list))},
      {"nSubagents", Json(n_subagents)},
  });
}

// ---- reading values of a parsed line ---------------------------------------

// Fields set again on most entries keep their room rather than take new.
void set_text(std::optional<std::string>& field, std::string_view s) {
  if (field) field->assign(s);
  else field.emplace(s);
}

// Token counts come from outside: only a whole number of none or more counts
// (a negative one would take from the others), one past int64 as its
// largest, and a sum past it stays there rather than wrapping.
std::optional<int64_t> token_count(element value) {
  int64_t whole;
  // A value that fits int64 counts only when it is not negative.
  if (value.get_int64().get(whole) == simdjson::SUCCESS) return whole >= 0 ? std::optional(whole) : std::nullopt;
  // A value that fits uint64 but not int64 is above INT64_MAX, so it is taken as the cap.
  if (uint64_t wide; value.get_uint64().get(wide) == simdjson::SUCCESS) return INT64_MAX;
  double number;
  // A floating value must be a non-negative whole number; NaN fails !(number >= 0). So 12.0 gives
  // 12, while 12.5 and -3.0 give none.
  if (value.get_double().get(number) != simdjson::SUCCESS || !(number >= 0) || number != std::floor(number)) {
    return std::nullopt;
  }
  // Values from 2^63 up, such as 1e19, would overflow the cast, so they give INT64_MAX.
  return number >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(number);
}

int64_t saturating_sum(int64_t a, int64_t b) {
  int64_t sum;
  // Where this is called both operands are never negative, so only the upper bound can be passed:
  // INT64_MAX - 5 plus 10 gives INT64_MAX.
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// ---- entries ----------------------------------------------------------------

void extract_assistant(element message_value, Digest& d) {
  simdjson::dom::object message;
  if (message_value.get_object().get(message) != simdjson::SUCCESS) return;

  std::string_view model = non_empty_text(message.at_key("model"));
  // The set compares with std::less<> against the view, so checking first avoids building a string
  // for a model already held.
  if (!model.empty() && d.models.find(model) == d.models.end()) d.models.emplace(model);

  simdjson::dom::object usage;
  if (message.at_key("usage").get_object().get(usage) == simdjson::SUCCESS) {
    element tokens;
    if (usage.at_key("output_tokens").get(tokens) == simdjson::SUCCESS) {
      if (std::optional<int64_t> count = token_count(tokens)) d.output_tokens = saturating_sum(d.output_tokens, *count);
    }
  }

  simdjson::dom::array content;
  if (message.at_key("content").get_array().get(content) != simdjson::SUCCESS) return;
  for (element block_value : content) {
    simdjson::dom::object block;
    if (block_value.get_object().get(block) != simdjson::SUCCESS) continue;
    // Only tool_use blocks count; text and other blocks of the message are passed over.
    if (text(block.at_key("type")) != std::string_view("tool_use")) continue;

    // When text gives no name, the use is counted under "?".
    std::string_view name = text(block.at_key("name")).value_or("?");
    ++d.tools[name];

    simdjson::dom::object input;
    bool has_input = block.at_key("input").get_object().get(input) == simdjson::SUCCESS;
    std::string_view path;
    if (has_input) {
      // notebook_path is used when file_path is missing or empty, so notebook calls are counted by
      // their notebook.
      path = non_empty_text(input.at_key("file_path"));
      if (path.empty()) path = non_empty_text(input.at_key("notebook_path"));
    }
    // A Write or Edit call with no path is counted only under its tool.
    if (name == "Write" && !path.empty()) {
      ++d.written[path];
    } else if ((name == "Edit" || name == "NotebookEdit") && !path.empty()) {
      ++d.edited[path];
    } else if (name == "Bash" && has_input) {
      std::string_view command = non_empty_text(input.at_key("command"));
      // One command can yield several commit messages; each is kept, cut to kCommitCut code
      // points.
      for (std::string& message_text : commit_messages(command)) {
        d.commits.emplace_back(cut_code_points(message_text, kCommitCut));
      }
    }
  }
}

void add_user_entry(const EntryFields& e, Digest& d) {
  // Until a non-empty cwd is seen, each user entry replaces it, even with none; once one is set,
  // it sticks.
  if (!d.cwd || d.cwd->empty()) {
    std::optional<std::string_view> cwd = text(e.cwd);
    d.cwd = cwd ? std::optional<std::string>(*cwd) : std::nullopt;
  }
  // Branch and version follow the latest user entry that names one.
  if (std::string_view branch = text(e.git_branch).value_or(""); !branch.empty()) {
    set_text(d.git_branch, branch);
  }
  if (std::string_view version = text(e.version).value_or(""); !version.empty()) {
    set_text(d.version, version);
  }
  if (!e.message) return;
  simdjson::dom::object message;
  if (e.message->get_object().get(message) != simdjson::SUCCESS) return;
  element content;
  if (message.at_key("content").get(content) != simdjson::SUCCESS) return;
  std::optional<std::string> prompt = prompt_text(e, content);
  // When prompt_text gives none, the entry adds neither to the message count nor to the prompt
  // list.
  if (!prompt) return;

  ++d.n_messages;
  // The first prompt is taken once with its own shorter cut; it also enters the list with the
  // longer cut.
  if (!d.first_prompt) d.first_prompt = std::string(cut_code_points(*prompt, kFirstPromptCut));
  std::optional<std::string_view> t = text(e.timestamp);
  d.prompts.push_back(Prompt{t ? std::optional<std::string>(*t) : std::nullopt,
                             std::string(cut_code_points(*prompt, kPromptCut))});
}

void add_main_entry(const EntryFields& e, Digest& d) {
  // started keeps the first non-empty timestamp in transcript order and ended the last, which are
  // not necessarily the earliest and latest times.
  if (std::string_view timestamp = text(e.timestamp).value_or(""); !timestamp.empty()) {
    if (!d.started) d.started = std::string(timestamp);
    set_text(d.ended, timestamp);
  }
  // One entry marked sidechain marks the whole digest.
  if (is_non_empty(e.is_sidechain)) d.sidechain = true;

  std::string_view type = text(e.type).value_or("");
  // A later ai-title or last-prompt line replaces an earlier one, and empty ones are ignored.
  if (type == "ai-title") {
    if (std::string_view title = text(e.ai_title).value_or(""); !title.empty()) {
      d.ai_title = std::string(title);
    }
  } else if (type == "last-prompt") {
    if (std::string_view last = text(e.last_prompt).value_or(""); !last.empty()) {
      d.last_prompt = std::string(last);
    }
  } else if (type == "user") {
    add_user_entry(e, d);
  } else if (type == "assistant" && e.message) {
    extract_assistant(*e.message, d);
  }
}

// Subagent transcripts add only what their assistant entries hold; their prompts, times and titles
// stay out of the digest.
void add_subagent_entry(const EntryFields& e, Digest& d) {
  if (text(e.type) == std::string_view("assistant") && e.message) extract_assistant(*e.message, d);
}

}  // namespace

std::optional<Json> parse_session(const std::string& path, SearchTextReader* search, UsageTally* usage) {
  Digest d;
  d.id = session_id_of(path);
  d.path = path;
  struct stat st;
  // A file that cannot be stat'ed gives no digest. The size recorded is the one taken before the
  // read.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  d.size = st.st_size;

  ReadOutcome outcome = read_entries(path, [&](simdjson::dom::object entry) {
    EntryFields e = read_entry_fields(entry);
    add_main_entry(e, d);
    // The second argument tells the search sink whether the entry comes from the main transcript;
    // subagent entries pass false below.
    if (search) search->add_entry(e, true);
    if (usage && text(e.type) == std::string_view("assistant")) tally_usage(*usage, entry, e);
  });
  // A main transcript that is not read completely gives no digest at all.
  if (outcome != ReadOutcome::complete) return std::nullopt;

  std::vector<std::string> subagents = list_subagent_transcripts(path);
  // Every listed subagent transcript counts toward nSubagents, and the outcome of its read below
  // is not checked.
  d.n_subagents = static_cast<int64_t>(subagents.size());
  for (const std::string& subagent : subagents) {
    read_entries(subagent, [&](simdjson::dom::object entry) {
      EntryFields e = read_entry_fields(entry);
      add_subagent_entry(e, d);
      if (search) search->add_entry(e, false);
      if (usage && text(e.type) == std::string_view("assistant")) tally_usage(*usage, entry, e);
    });
  }
  return d.to_json();
}

}  // namespace vellumark
