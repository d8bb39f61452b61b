// The searchable text of a session: what the user and the assistant wrote,
// in full, with where each piece stands. Read from the main transcript and
// its subagent transcripts (under the main session's id); writes nothing.
//
// Each piece names the conversation's entry it lies in (line_entries.h), so
// that a hit opens there; pieces of no entry (the title, the folder, the
// branches) and those of subagent transcripts name none.
//
// Pieces: the title; every prompt (numbered as the digest numbers them);
// the assistant's reply text; each shell command and the commit messages in
// it; the paths of files written, edited and read; search patterns, fetched
// URLs and web searches, task descriptions; the folder and branches; and the
// first kErrorCut characters of each tool result that reports an error, and
// the first kOutputCut of every other (an "output", in a column of its own
// weighed least, and left out of a session's length for ranking, so that a
// session's many outputs do not dilute its prompts). A
// compaction summary (the assistant tool's retelling of the conversation so
// far, which the prompt rule counts as a prompt) keeps its prompt number but
// is a "summary" in the context column: it repeats every word of what it
// retells and must not outrank where they were first said.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "index/transcript/entries.h"

namespace vellumark {

inline constexpr size_t kErrorCut = 2000;
inline constexpr size_t kOutputCut = 2000;

// The index's columns, weighed for ranking in this order.
enum class Field { title, prompts, commits, replies, commands, paths, context, output };
inline constexpr int kFieldCount = 8;

enum class Where { title, prompt, reply, commit, command, path, folder, branch, pattern, url, task, error, summary, output };
inline constexpr Where kLastWhere = Where::output;

// "title", "prompt", "reply", "commit", ...
std::string_view where_name(Where where);
Field field_of(Where where);

// Kept as the index stores it, so that a text waiting to be written holds
// little more than its bytes: each field's pieces in transcript order
// (subagents' after), a line apart, and where each piece stands (its field,
// place, kind, prompt and timestamp) as pieces.h encodes it.
struct SearchText {
  std::string cwd, ended;
  int n_prompts = 0;
  std::string columns[kFieldCount];  // by Field
  std::string spots;
};

// Gathers a session's search text from entries parsed elsewhere, so that a
// reader that parses the transcript anyway (the digest parser) does not read
// it a second time. Give it every entry of the main transcript (main: true),
// then those of its subagent transcripts, then take the text.
struct SearchTextReader {
  void add_entry(const EntryFields& entry, bool main);
  SearchText take() &&;

  SearchText out;
  int main_prompts = -1;  // once subagents' entries come: the main transcript's prompts
  std::string title, title_t;
  // Pieces given once however often met, each as its kind's byte and then
  // its text; the key is made in one room, so a piece met again costs no
  // allocation.
  std::unordered_set<std::string> seen;
  std::string seen_key;
  std::string t;  // the current entry's timestamp
  int entries = 0;    // the main transcript's entries so far (line_entries.h)
  int at_entry = -1;  // the entry whose pieces are being added; -1 for none
};

// The search text of the transcript at `path`, read on its own; no value
// when it cannot be read to its end.
std::optional<SearchText> read_search_text(const std::string& path);

}  // namespace vellumark
