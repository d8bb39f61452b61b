// A session's conversation, read from its transcript: numbered entries in
// transcript order. Lines are read as the parser reads them (index/transcript/entries.h):
// those that are not JSON objects are passed over, and so are meta lines,
// thinking blocks, hook messages and the other bookkeeping lines.
//
// Every entry has "n" (its number, from 0, in its own transcript), "t" (the
// line's timestamp or null), "kind", "sidechain": true on lines marked so,
// and by kind:
//   prompt        "text": the whole user text, "prompt": its place in the
//                 digest's prompt list
//   note          "text": a user text the prompt list leaves out (a slash
//                 command, shell input or output)
//   interruption  "text"
//   reply         "text": the whole assistant text, "model", "isError": true
//                 for an API error shown as a reply
//   call          "tool", "summary" (one line: the command, file path,
//                 pattern, URL, query or task), "id" (the tool use id),
//                 "agentId" when the call started a subagent run, "form"
//                 (below), "brief" (the members of the input the form's one
//                 line shows besides the summary: "offset" and "limit" of a
//                 read, "path" and "glob" of a search, "subagent_type" of a
//                 task); with full, "input" (the call's whole input)
//   result        "id" (the call's tool use id), "text" (its first 2,000 code
//                 points, or all with full), "length" (in code points),
//                 "isError", "exitCode" when an error's first line gives
//                 one, "agentId" as on the call
//
// A call's "form" is how it reads best, by its tool: "shell" (Bash: the
// command), "edit" (Edit, MultiEdit: old and new strings, as a diff),
// "write" (Write: the file's text), "read" (Read, NotebookRead), "search"
// (Grep, Glob), "fetch" (WebFetch, WebSearch), "task" (Task, Agent: a
// subagent's task). It is absent for any other tool, and when the input
// lacks what its form shows: such a call is shown as its input's JSON. The
// page and the export both go by it.
//   compaction    "text": the summary the session went on from, absent on the
//                 compaction's boundary line; "prompt" as on a prompt when the
//                 digest counts the summary as one
//
// Reading a page far into a long transcript does not parse what comes before
// it again: the first read of a transcript scans it once into a map (where
// each line's entries begin, which entries are prompts, which calls started
// subagent runs), kept per transcript path and stamp. A transcript that has
// only grown since (a session still running appends to it) has its map
// carried on from where the last scan ended, taking its last line again (it
// may have been cut off when it was read). As a stamp holds whole seconds
// and sizes, a map is also matched to its file by a checksum of the file's
// first and last kEdgeBytes: a transcript rewritten within a second to the
// same size is scanned afresh, and one rewritten longer is not taken for
// one that grew. Callers asking for the same transcript while it is being
// scanned wait for that one scan rather than each making its own.
//
// Shared state: the maps of the kMaxCachedMaps transcripts read last, the
// scans under way, and the transcript path of each session looked up, live
// in this module's cache, guarded by its own lock, held only to look up or
// store; maps are built with no lock held and never changed once stored, so
// callers share them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace vellumark {

inline constexpr size_t kMaxCachedMaps = 8;
inline constexpr size_t kResultCut = 2000;
inline constexpr size_t kEdgeBytes = 4096;

struct ConversationMap {
  struct Line {
    uint64_t offset;       // where the line begins in the file
    int64_t first_entry;   // the number of its first entry
  };
  // The last line scanned (it may still be being written): where it began,
  // and the map as it was before it.
  struct OpenLine {
    uint64_t offset;
    int64_t total;
    size_t lines, prompt_entries;
    std::string agent_call;  // the tool use id it added to agents, if any
  };
  std::string stamp;                       // the transcript's stamp when it was scanned
  uint64_t edges = 0;                      // the checksum of its edges then (file_edges)
  uint64_t scanned_edges = 0;              // the same of its bytes up to `scanned`
  int64_t total = 0;                       // entries
  std::vector<Line> lines;                 // the lines that give entries, in order
  std::vector<int64_t> prompt_entries;     // the entry number of each prompt
  std::unordered_map<std::string, std::string> agents;  // tool use id → agent id
  uint64_t scanned = 0;                    // where a scan of the grown file goes on: its last line
  std::optional<OpenLine> open_line;
};

// The transcript of the indexed session `id` (one in the session map), as its digest
// names it; none when the session is not indexed.
std::optional<std::string> indexed_transcript(std::string_view id);

// The subagent transcript of the run `agent_id` among those beside the
// transcript at `path`; none when there is no such run.
std::optional<std::string> subagent_transcript(const std::string& path, std::string_view agent_id);

// The map of the transcript at `path` as it is now: the cached one when its
// stamp still matches, else a new scan. Null when the file cannot be read.
std::shared_ptr<const ConversationMap> conversation_map(const std::string& path);

// A checksum of the first and the last kEdgeBytes of the file's first `end`
// bytes (its whole length when `end` is none); 0 when it cannot be read.
uint64_t file_edges(const std::string& path, std::optional<uint64_t> end = std::nullopt);

// Scans the transcript at `path` (uncached); none when it cannot be read.
// With `earlier`, a map of the same file before it grew, the scan goes on
// from where that one ended.
std::optional<ConversationMap> scan_conversation(const std::string& path, const ConversationMap* earlier = nullptr);

// Entries [from, from + limit) of the transcript at `path` (cut at the map's
// total), read with `map`. With `full`, calls carry their input and results
// their whole text.
JsonArray read_conversation(const std::string& path, const ConversationMap& map, int64_t from,
                            int64_t limit, bool full);

// The numbers of the entries of the transcript at `path` (read with `map`)
// that hold every word of `text` (words parted by white space), each in the
// entry's text or in its tool and summary, ignoring the case of ASCII
// letters; at most kMaxFound of them. A result is searched whole, not as its
// page cuts it. Lines whose bytes cannot hold the words are passed over
// unparsed.
inline constexpr size_t kMaxFound = 100000;
std::vector<int64_t> find_in_conversation(const std::string& path, const ConversationMap& map,
                                          std::string_view text);

}  // namespace vellumark
