/*
 * Gathers a session's searchable text from its transcripts. SearchTextReader::add_entry is fed
 * each entry, the main transcript's first and then its subagents'. It walks each entry's line
 * entries and turns each into pieces: the piece's text is appended to the SearchText column of its
 * Field, and a spot records where the piece lies. take() then sets the prompt count and adds the
 * title. read_search_text drives that order for one transcript read on its own.
 */
#include "index/search/text.h"

#include "index/transcript/commit_messages.h"
#include "index/search/pieces.h"
#include "index/transcript/entries.h"
#include "index/transcript/line_entries.h"
#include "index/transcript/listing.h"

namespace vellumark {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Indexed by the value of Where, so its order must follow the enum in text.h, or where_name gives
// the wrong names.
constexpr std::string_view kWhereNames[] = {"title",  "prompt", "reply",   "commit", "command", "path",
                                            "folder", "branch", "pattern", "url",    "task",    "error",
                                            "summary", "output"};

// True for a JSON true or a non-empty string; false for a missing key or any other value.
bool is_set(simdjson::simdjson_result<element> value) {
  bool flag = false;
  if (value.get_bool().get(flag) == simdjson::SUCCESS) return flag;
  std::string_view s;
  return value.get_string().get(s) == simdjson::SUCCESS ? !s.empty() : false;
}

// Pieces of one column are joined by a newline, and the spot's offset is the byte after it. For
// example, with the column "ls" and the piece "pwd", the column becomes "ls\npwd" and the spot has
// offset 3 and length 3.
void add_piece(SearchText& out, Where where, int prompt, int entry, std::string_view t, std::string_view text) {
  int field = static_cast<int>(field_of(where));
  std::string& column = out.columns[field];
  if (!column.empty()) column += '\n';
  append_piece_spot(out.spots, field, static_cast<int>(column.size()), static_cast<int>(text.size()), where, prompt,
                    entry, t);
  column += text;
}

void add(SearchTextReader& r, Where where, std::string_view text) {
  if (!text.empty()) add_piece(r.out, where, r.out.n_prompts, r.at_entry, r.t, text);
}

// The key is the kind's byte followed by the text, so the same text as a folder and as a path is
// kept both times. seen_key's buffer is reused for each lookup.
void add_once(SearchTextReader& r, Where where, std::string_view text) {
  if (text.empty()) return;
  r.seen_key.assign(1, static_cast<char>(where));
  r.seen_key += text;
  if (!r.seen.insert(r.seen_key).second) return;
  add(r, where, text);
}

void add_tool_use(SearchTextReader& r, object block) {
  std::string_view name = non_empty_text(block.at_key("name"));
  object input;
  if (block.at_key("input").get_object().get(input) != simdjson::SUCCESS) return;
  if (name == "Bash") {
    std::string_view command = non_empty_text(input.at_key("command"));
    add_once(r, Where::command, command);
    for (const std::string& message : commit_messages(command)) add(r, Where::commit, message);
  } else if (name == "Grep" || name == "Glob") {
    add_once(r, Where::pattern, non_empty_text(input.at_key("pattern")));
  } else if (name == "WebFetch") {
    add_once(r, Where::url, non_empty_text(input.at_key("url")));
  } else if (name == "WebSearch") {
    add_once(r, Where::url, non_empty_text(input.at_key("query")));
  } else if (name == "Task" || name == "Agent") {
    add(r, Where::task, non_empty_text(input.at_key("description")));
    add(r, Where::task, non_empty_text(input.at_key("prompt")));
  } else {
    // Any other tool counts by its file_path, or by its notebook_path when it has none.
    std::string_view path = non_empty_text(input.at_key("file_path"));
    add_once(r, Where::path, path.empty() ? non_empty_text(input.at_key("notebook_path")) : path);
  }
}

// The pieces of one entry. Prompts are told apart by the one rule
// (prompt_text), so their numbers agree with the digest's and the
// conversation's.
void add_entry_pieces(SearchTextReader& r, const LineEntry& entry, bool main) {
  switch (entry.kind) {
    case EntryKind::call: return add_tool_use(r, object(entry.value->get_object()));
    case EntryKind::reply: return add(r, Where::reply, entry.text);
    case EntryKind::result: {
      object block = entry.value->get_object();
      element content;
      if (block.at_key("content").get(content) != simdjson::SUCCESS) return;
      std::optional<std::string> said = user_text(content);
      if (!said) return;
      // Error and output results are cut to their own code-point limits and go to different kinds.
      if (is_set(block.at_key("is_error"))) return add(r, Where::error, cut_code_points(*said, kErrorCut));
      return add(r, Where::output, cut_code_points(*said, kOutputCut));
    }
    default:
      // Only the main transcript's prompts are counted. Because the count is raised before add,
      // the first prompt is numbered 1, and pieces met before any prompt carry 0.
      if (!main || !entry.prompt) return;
      ++r.out.n_prompts;
      add(r, entry.kind == EntryKind::compaction ? Where::summary : Where::prompt, *entry.prompt);
  }
}

}  // namespace

std::string_view where_name(Where where) { return kWhereNames[static_cast<int>(where)]; }

Field field_of(Where where) {
  switch (where) {
    case Where::title: return Field::title;
    case Where::prompt: return Field::prompts;
    case Where::commit: return Field::commits;
    case Where::reply: return Field::replies;
    case Where::command: return Field::commands;
    case Where::path: return Field::paths;
    case Where::output: return Field::output;
    default: return Field::context;
  }
}

void SearchTextReader::add_entry(const EntryFields& entry, bool main) {
  if (!main && main_prompts < 0) {  // subagents' pieces follow the main transcript's, under no prompt
    main_prompts = out.n_prompts;
    out.n_prompts = 0;
  }
  t.assign(non_empty_text(entry.timestamp));
  // ended ends as the last non-empty timestamp of the main transcript.
  if (main && !t.empty()) out.ended = t;
  std::string_view type = non_empty_text(entry.type);
  if (type == "user" && main) {
    // If the first user entry has no cwd, the next user entry tries again.
    if (out.cwd.empty()) {
      out.cwd = std::string(non_empty_text(entry.cwd));
      add_once(*this, Where::folder, out.cwd);
    }
    add_once(*this, Where::branch, non_empty_text(entry.git_branch));
  }
  walk_line_entries(entry, [&](const LineEntry& e) {
    // Numbers the main transcript's line entries from 0, in order; pieces of subagent transcripts
    // are given -1.
    at_entry = main ? entries++ : -1;
    add_entry_pieces(*this, e, main);
  });
  at_entry = -1;
  // A later title replaces an earlier one; take() writes the title once, with its own timestamp.
  if (type == "ai-title" && main) {
    if (std::string_view said = non_empty_text(entry.ai_title); !said.empty()) {
      title = said;
      title_t = t;
    }
  }
}

SearchText SearchTextReader::take() && {
  // Puts back the main transcript's prompt count, which add_entry set aside when the first
  // subagent entry came.
  if (main_prompts >= 0) out.n_prompts = main_prompts;
  if (!title.empty()) add_piece(out, Where::title, 0, -1, title_t, title);
  return std::move(out);
}

std::optional<SearchText> read_search_text(const std::string& path) {
  SearchTextReader reader;
  ReadOutcome outcome =
      read_entries(path, [&](object entry) { reader.add_entry(read_entry_fields(entry), true); });
  // A main transcript not read to its end gives no text at all; subagent transcripts are added
  // whatever their read outcome.
  if (outcome != ReadOutcome::complete) return std::nullopt;
  for (const std::string& subagent : list_subagent_transcripts(path)) {
    read_entries(subagent, [&](object entry) { reader.add_entry(read_entry_fields(entry), false); });
  }
  return std::move(reader).take();
}

}  // namespace vellumark
