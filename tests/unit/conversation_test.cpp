// A session's conversation read from its transcript: the entries each kind of
// line gives, paging through the offset map, and the endpoint's replies.
#include "index/conversation/conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/transcript_endpoint.h"
#include "index/conversation/export.h"
#include "index/digest/pass.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

// The entries of a whole transcript, each in the written form.
std::vector<std::string> entries_of(const std::string& path) {
  std::optional<ConversationMap> map = scan_conversation(path);
  EXPECT_TRUE(map);
  std::vector<std::string> written;
  // Reads in short form from entry 0 with a limit of 1 << 20, far above any count here, so every
  // entry comes back; the count must equal the map's total, so the scan and the read agree on how
  // many entries the lines give.
  for (const Json& entry : read_conversation(path, *map, 0, 1 << 20, false)) written.push_back(to_json_text(entry));
  EXPECT_EQ(static_cast<int64_t>(written.size()), map->total);
  return written;
}

// One user line stamped "T"; content is raw JSON (a quoted string or a block array), and extra is
// raw text spliced in after the message object, such as , "isMeta": true, to add top-level fields
// to the line.
std::string user(const std::string& content, const std::string& extra = "") {
  return R"({"type": "user", "timestamp": "T", "message": {"role": "user", "content": )" + content + "}" + extra +
         "}";
}

// One assistant line from model "m1"; content is a raw JSON block array.
std::string assistant(const std::string& content) {
  return R"({"type": "assistant", "timestamp": "T", "message": {"model": "m1", "content": )" + content + "}}";
}

// An assistant line holding a single tool_use block with raw JSON input; the default id "c1" is
// why most expected calls carry "id": "c1".
std::string call(const std::string& name, const std::string& input, const std::string& id = "c1") {
  return assistant(R"([{"type": "tool_use", "id": ")" + id + R"(", "name": ")" + name + R"(", "input": )" + input +
                   "}]");
}

// Each case's lines form one transcript, and "n" numbers entries across all of it, not per line,
// so one line can give several entries in a row (a reply then a call, or results then a prompt);
// "prompt" counts prompts in the same way.
TEST(Conversation, EntriesOfEachKindOfLine) {
  // 5000 characters of result text: the expected short entry holds only kResultCut of them, while
  // "length" still says 5000.
  const std::string big(5000, 'x');
  struct Case {
    std::string name;
    // Raw transcript lines, one per line of the file; a compact_boundary system line gives a
    // compaction entry with no text, and the isCompactSummary user line after it is a compaction
    // entry that still takes prompt number 1, so the next prompt is 2.
    std::vector<std::string> lines;
    // Entries in to_json_text form; "exitCode" appears only for an error result whose first line
    // is "Exit code" and a whole number, so "1x" and a non-error "Exit code 0" have none, an agent
    // id like "../../etc" is left off both the call and its result, and a line with no timestamp
    // gives "t": null.
    std::vector<std::string> expected;
  } cases[] = {
      {"a prompt as text",
       {user(R"("fix the build")")},
       {R"({"n": 0, "t": "T", "kind": "prompt", "text": "fix the build", "prompt": 0})"}},
      {"a prompt as text blocks, joined",
       {user(R"([{"type": "text", "text": "one"}, {"type": "image"}, {"type": "text", "text": "two"}])")},
       {R"({"n": 0, "t": "T", "kind": "prompt", "text": "one\n[image]\ntwo", "prompt": 0})"}},
      {"a reply and a call on one line, thinking passed over",
       {assistant(R"([{"type": "thinking", "thinking": "hm"}, {"type": "text", "text": "# Done\n\n| a |"},)"
                  R"( {"type": "tool_use", "id": "c9", "name": "Bash", "input": {"command": "make"}}])")},
       {R"({"n": 0, "t": "T", "kind": "reply", "text": "# Done\n\n| a |", "model": "m1"})",
        R"({"n": 1, "t": "T", "kind": "call", "tool": "Bash", "summary": "make", "id": "c9", "form": "shell"})"}},
      {"call summaries and forms: each kind, unknown tools, inputs without what the form shows",
       {call("Read", R"({"file_path": "/a/b.cpp", "offset": 40, "limit": 10})"),
        call("Grep", R"({"path": "/src", "pattern": "TODO", "glob": "*.h"})"),
        call("WebFetch", R"({"url": "https://example.org", "prompt": "read it"})"),
        call("Task", R"({"description": "Find the bug", "prompt": "long task", "subagent_type": "Explore"})"),
        call("TodoWrite", R"({"todos": [{"content": "a"}, {"content": "b"}]})"),
        call("Bash", R"({"command": "  git add .\ngit commit"})"),
        call("Other", R"({"n": 1, "what": "a thing"})"),
        call("Edit", R"({"file_path": "/a.c", "old_string": "x", "new_string": "y"})"),
        call("MultiEdit", R"({"file_path": "/a.c", "edits": []})"),
        call("Write", R"({"file_path": "/a.c", "content": ""})"),
        call("WebSearch", R"({"query": "simdjson"})"),
        call("Edit", R"({"file_path": "/a.c", "old_string": "x"})"),
        call("Bash", R"({"command": ["ls"]})"),
        call("Read", R"("not an object")")},
       {R"({"n": 0, "t": "T", "kind": "call", "tool": "Read", "summary": "/a/b.cpp", "id": "c1", "form": "read", "brief": {"offset": 40, "limit": 10}})",
        R"({"n": 1, "t": "T", "kind": "call", "tool": "Grep", "summary": "TODO", "id": "c1", "form": "search", "brief": {"path": "/src", "glob": "*.h"}})",
        R"({"n": 2, "t": "T", "kind": "call", "tool": "WebFetch", "summary": "https://example.org", "id": "c1", "form": "fetch"})",
        R"({"n": 3, "t": "T", "kind": "call", "tool": "Task", "summary": "Find the bug", "id": "c1", "form": "task", "brief": {"subagent_type": "Explore"}})",
        R"({"n": 4, "t": "T", "kind": "call", "tool": "TodoWrite", "summary": "2 todos", "id": "c1"})",
        R"({"n": 5, "t": "T", "kind": "call", "tool": "Bash", "summary": "git add .\u2026", "id": "c1", "form": "shell"})",
        R"({"n": 6, "t": "T", "kind": "call", "tool": "Other", "summary": "a thing", "id": "c1"})",
        R"({"n": 7, "t": "T", "kind": "call", "tool": "Edit", "summary": "/a.c", "id": "c1", "form": "edit"})",
        R"({"n": 8, "t": "T", "kind": "call", "tool": "MultiEdit", "summary": "/a.c", "id": "c1", "form": "edit"})",
        R"({"n": 9, "t": "T", "kind": "call", "tool": "Write", "summary": "/a.c", "id": "c1", "form": "write"})",
        R"({"n": 10, "t": "T", "kind": "call", "tool": "WebSearch", "summary": "simdjson", "id": "c1", "form": "fetch"})",
        R"({"n": 11, "t": "T", "kind": "call", "tool": "Edit", "summary": "/a.c", "id": "c1"})",
        R"({"n": 12, "t": "T", "kind": "call", "tool": "Bash", "summary": "1 command", "id": "c1"})",
        R"({"n": 13, "t": "T", "kind": "call", "tool": "Read", "summary": "", "id": "c1"})"}},
      {"a failed command's exit code, read from its result's first line only",
       {user(R"([{"type": "tool_result", "tool_use_id": "c1", "is_error": true, "content": "Exit code 2\nmake: *** [all] Error 2"},)"
             R"( {"type": "tool_result", "tool_use_id": "c2", "is_error": true, "content": "Exit code 137"},)"
             R"( {"type": "tool_result", "tool_use_id": "c3", "is_error": true, "content": "Exit code 1x"},)"
             R"( {"type": "tool_result", "tool_use_id": "c4", "content": "Exit code 0"}])")},
       {R"({"n": 0, "t": "T", "kind": "result", "id": "c1", "length": 35, "isError": true, "exitCode": 2, "text": "Exit code 2\nmake: *** [all] Error 2"})",
        R"({"n": 1, "t": "T", "kind": "result", "id": "c2", "length": 13, "isError": true, "exitCode": 137, "text": "Exit code 137"})",
        R"({"n": 2, "t": "T", "kind": "result", "id": "c3", "length": 12, "isError": true, "text": "Exit code 1x"})",
        R"({"n": 3, "t": "T", "kind": "result", "id": "c4", "length": 11, "isError": false, "text": "Exit code 0"})"}},
      {"results, an error among them, and a prompt on the same line",
       {user(R"([{"type": "tool_result", "tool_use_id": "c1", "content": "ok"},)"
             R"( {"type": "tool_result", "tool_use_id": "c2", "is_error": true, "content": [{"type": "text", "text": "no such file"}]},)"
             R"( {"type": "text", "text": "and then?"}])")},
       {R"({"n": 0, "t": "T", "kind": "result", "id": "c1", "length": 2, "isError": false, "text": "ok"})",
        R"({"n": 1, "t": "T", "kind": "result", "id": "c2", "length": 12, "isError": true, "text": "no such file"})",
        R"({"n": 2, "t": "T", "kind": "prompt", "text": "and then?", "prompt": 0})"}},
      {"a huge result is cut, its length kept",
       {user(R"([{"type": "tool_result", "tool_use_id": "c1", "content": ")" + big + "\"}]")},
       {R"({"n": 0, "t": "T", "kind": "result", "id": "c1", "length": 5000, "isError": false, "text": ")" +
        std::string(kResultCut, 'x') + "\"}"}},
      {"notes, interruptions and meta lines",
       {user(R"("<command-name>/clear</command-name>")"), user(R"("Caveat: local commands")", R"(, "isMeta": true)"),
        user(R"([{"type": "text", "text": "[Request interrupted by user]"}])"), user(R"("go on")")},
       {R"({"n": 0, "t": "T", "kind": "note", "text": "<command-name>/clear</command-name>"})",
        R"({"n": 1, "t": "T", "kind": "interruption", "text": "[Request interrupted by user]"})",
        R"({"n": 2, "t": "T", "kind": "prompt", "text": "go on", "prompt": 0})"}},
      {"a compaction: its boundary, then its summary counted as a prompt, as the digest counts it",
       {user(R"("first")"), R"({"type": "system", "subtype": "compact_boundary", "timestamp": "T"})",
        user(R"("This session is being continued")", R"(, "isCompactSummary": true)"), user(R"("second")")},
       {R"({"n": 0, "t": "T", "kind": "prompt", "text": "first", "prompt": 0})",
        R"({"n": 1, "t": "T", "kind": "compaction"})",
        R"({"n": 2, "t": "T", "kind": "compaction", "text": "This session is being continued", "prompt": 1})",
        R"({"n": 3, "t": "T", "kind": "prompt", "text": "second", "prompt": 2})"}},
      {"lines that are not JSON objects are passed over; invalid UTF-8 is repaired",
       {"not json", "[1, 2]", "", R"({"type": "user", "message": {"content": "caf)" "\xE9" R"("}})",
        R"({"type": "summary", "summary": "x"})", R"({"type": "system", "content": "hook ran"})"},
       {R"({"n": 0, "t": null, "kind": "prompt", "text": "caf\ufffd", "prompt": 0})"}},
      {"a subagent run: the call and its result both name it",
       {call("Task", R"({"description": "Look around"})", "t1"),
        user(R"([{"type": "tool_result", "tool_use_id": "t1", "content": "found it"}])",
             R"(, "toolUseResult": {"status": "completed", "agentId": "a1b2"})"),
        call("Task", R"({"description": "Bad id"})", "t2"),
        user(R"([{"type": "tool_result", "tool_use_id": "t2", "content": "x"}])",
             R"(, "toolUseResult": {"agentId": "../../etc"})")},
       {R"({"n": 0, "t": "T", "kind": "call", "tool": "Task", "summary": "Look around", "id": "t1", "agentId": "a1b2", "form": "task"})",
        R"({"n": 1, "t": "T", "kind": "result", "id": "t1", "length": 8, "isError": false, "agentId": "a1b2", "text": "found it"})",
        R"({"n": 2, "t": "T", "kind": "call", "tool": "Task", "summary": "Bad id", "id": "t2", "form": "task"})",
        R"({"n": 3, "t": "T", "kind": "result", "id": "t2", "length": 1, "isError": false, "text": "x"})"}},
      {"sidechain lines are marked",
       {R"({"type": "user", "isSidechain": true, "timestamp": "T", "message": {"content": "sub"}})"},
       {R"({"n": 0, "t": "T", "kind": "prompt", "sidechain": true, "text": "sub", "prompt": 0})"}},
  };
  // A fresh TestHome per case keeps each case's transcript apart, though all of them use project
  // "p" and session "s".
  for (const Case& c : cases) {
    TestHome home;
    std::string path = home.write_transcript("p", "s", c.lines);
    EXPECT_EQ(entries_of(path), c.expected) << c.name;
  }
}

// A full read (last argument true) adds each call's whole "input" object and keeps a result's
// whole text; the 3000 characters must all come back, where a short read cuts a result longer than
// kResultCut.
TEST(Conversation, FullEntriesCarryInputAndWholeResult) {
  TestHome home;
  std::string path = home.write_transcript(
      "p", "s",
      {call("Bash", R"({"command": "ls", "timeout": 5})"),
       user(R"([{"type": "tool_result", "tool_use_id": "c1", "content": ")" + std::string(3000, 'y') + "\"}]")});
  std::optional<ConversationMap> map = scan_conversation(path);
  ASSERT_TRUE(map);
  // From entry 0 with limit 2: the call, then the result that answers it.
  JsonArray full = read_conversation(path, *map, 0, 2, true);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(to_json_text(*full[0].get("input")), R"({"command": "ls", "timeout": 5})");
  EXPECT_EQ(text_of(full[1].get("text")).size(), 3000u);
}

// Pages read through the map are the same entries a whole read gives, also
// when a page starts in the middle of a line's entries.
TEST(Conversation, PagesMatchTheWholeReading) {
  TestHome home;
  // The leading "garbage" line and every "{broken" line give no entries, so the map must number
  // entries apart from the lines that hold them.
  std::vector<std::string> lines = {"garbage"};
  // Each round gives three entries: a prompt, then a reply and a call from one assistant line; 60
  // rounds make 180.
  for (int i = 0; i < 60; ++i) {
    lines.push_back(user("\"prompt " + std::to_string(i) + "\""));
    lines.push_back(assistant(R"([{"type": "text", "text": "r"}, {"type": "tool_use", "id": "c", "name": "Bash", "input": {}}])"));
    lines.push_back("{broken");
  }
  std::string path = home.write_transcript("p", "s", lines);
  std::vector<std::string> whole = entries_of(path);
  ASSERT_EQ(whole.size(), 180u);
  std::optional<ConversationMap> map = scan_conversation(path);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->prompt_entries.size(), 60u);
  // Prompt 7 is entry 7 × 3 = 21, since each earlier round adds three entries.
  EXPECT_EQ(map->prompt_entries[7], 21);
  // from 2 starts at the call, the second entry of round 0's assistant line; 170 + 50 runs past
  // the end, and 180 starts at it.
  for (auto [from, limit] : {std::pair{0, 7}, {2, 3}, {100, 50}, {170, 50}, {179, 1}, {180, 10}}) {
    std::vector<std::string> page;
    for (const Json& entry : read_conversation(path, *map, from, limit, false)) page.push_back(to_json_text(entry));
    // Clamped to 180, so a page past the end expects only the entries that exist, e.g. 170 + 50
    // gives entries 170 to 179, and 180 + 10 gives none.
    std::vector<std::string> expected(whole.begin() + std::min<size_t>(from, 180),
                                      whole.begin() + std::min<size_t>(from + limit, 180));
    EXPECT_EQ(page, expected) << from << "+" << limit;
  }
}

TEST(Conversation, MapIsKeptUntilTheTranscriptChanges) {
  TestHome home;
  std::string path = home.write_transcript("p", "s", {user(R"("one")")});
  // conversation_map hands out a shared map per path: the same pointer while the file is
  // unchanged.
  std::shared_ptr<const ConversationMap> first = conversation_map(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(conversation_map(path), first);
  // Appending a second prompt changes the file, so the next map must be a different one counting
  // two entries.
  std::ofstream(path, std::ios::app) << user(R"("two")") << "\n";
  std::shared_ptr<const ConversationMap> grown = conversation_map(path);
  ASSERT_TRUE(grown);
  EXPECT_NE(grown, first);
  EXPECT_EQ(grown->total, 2);
  // A file that does not exist gives no map.
  EXPECT_EQ(conversation_map(home.path + "/missing.jsonl"), nullptr);
}

// A transcript that only grew has its map carried on from the last scan;
// whatever happened to the file, the map is the one a fresh scan gives.
TEST(Conversation, AGrownTranscriptsMapMatchesAFreshScan) {
  // The same three lines build every before and after text; result reports agent "ab12" for the
  // run, so the agents list is compared as well.
  const std::string prompt = user(R"("one")");
  const std::string run = call("Task", R"({"description": "look"})", "t1");
  const std::string result = user(R"([{"type": "tool_result", "tool_use_id": "t1", "content": "ok"}])",
                                   R"(, "toolUseResult": {"agentId": "ab12"})");
  // before is the file when the first map is taken, after is the file when the second is; the
  // cut-off cases check that a partial last line, including one cut before its agent id, is read
  // again in full once finished, and the rewrite cases change earlier bytes, at times to the same
  // size or with line ends in the same places.
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"whole lines appended", prompt + "\n", prompt + "\n" + run + "\n" + result + "\n" + prompt + "\n"},
      {"a last line cut off, then finished", prompt + "\n" + result.substr(0, 30),
       prompt + "\n" + result + "\n" + prompt + "\n"},
      {"a last line with no line end, then one after it", prompt + "\n" + run, prompt + "\n" + run + "\n" + prompt},
      {"a run's result line, cut off before its agent id", run + "\n" + result.substr(0, result.size() - 10),
       run + "\n" + result + "\n"},
      {"a file rewritten shorter", prompt + "\n" + run + "\n" + result + "\n", run + "\n"},
      {"a file rewritten longer", run + "\n" + result + "\n", prompt + "\n" + prompt + "\n" + prompt + "\n" + run + "\n"},
      {"a file rewritten to the same size", prompt + "\n" + prompt + "\n",
       prompt + "\n" + std::string(prompt.size(), 'x') + "\n"},
      {"a file rewritten longer, its lines ending where they did", prompt + "\n" + run + "\n",
       std::string(prompt.size(), 'x') + "\n" + run + "\n" + prompt + "\n"},
  };
  for (const Case& c : cases) {
    TestHome home;
    std::string path = home.projects() + "/p/s.jsonl";
    write_file(path, c.before);
    std::shared_ptr<const ConversationMap> earlier = conversation_map(path);
    ASSERT_TRUE(earlier) << c.name;
    // Within the same second, as a stamp sees it.
    auto written = std::filesystem::last_write_time(path);
    write_file(path, c.after);
    // Restoring the earlier write time leaves the stamp unchanged, so the map must match a fresh
    // scan even when the time says nothing changed, and in the same-size case the size says
    // nothing either.
    std::filesystem::last_write_time(path, written);
    std::shared_ptr<const ConversationMap> grown = conversation_map(path);
    std::optional<ConversationMap> fresh = scan_conversation(path);
    ASSERT_TRUE(grown && fresh) << c.name;
    EXPECT_EQ(grown->total, fresh->total) << c.name;
    // Lines are compared by offset and by the number of each line's first entry.
    std::vector<std::pair<uint64_t, int64_t>> grown_lines, fresh_lines;
    for (const auto& line : grown->lines) grown_lines.emplace_back(line.offset, line.first_entry);
    for (const auto& line : fresh->lines) fresh_lines.emplace_back(line.offset, line.first_entry);
    EXPECT_EQ(grown_lines, fresh_lines) << c.name;
    EXPECT_EQ(grown->prompt_entries, fresh->prompt_entries) << c.name;
    EXPECT_EQ(grown->agents, fresh->agents) << c.name;
  }
}

// Opens of a transcript that come while it is being scanned wait for that
// scan: all get the one map it made.
TEST(Conversation, OpensAtOnceShareOneScan) {
  TestHome home;
  std::vector<std::string> lines;
  // 20000 prompts make one scan take long enough for all ten threads to arrive while it runs.
  for (int i = 0; i < 20000; ++i) lines.push_back(user("\"prompt " + std::to_string(i) + "\""));
  std::string path = home.write_transcript("p", "s", lines);
  std::vector<std::shared_ptr<const ConversationMap>> maps(10);
  std::atomic<int> ready = 0;
  std::vector<std::thread> opens;
  for (auto& map : maps) {
    // Each thread counts itself ready and spins until all ten are, so their calls to
    // conversation_map start together.
    opens.emplace_back([&] {
      ++ready;
      while (ready < 10) std::this_thread::yield();
      map = conversation_map(path);
    });
  }
  for (std::thread& open : opens) open.join();
  ASSERT_TRUE(maps[0]);
  EXPECT_EQ(maps[0]->total, 20000);
  // Pointer equality, not equal contents: every thread must hold the one map a single scan
  // produced.
  for (const auto& map : maps) EXPECT_EQ(map, maps[0]);
}

// Find reaches every entry, however far, and matches what the page shows:
// a result's whole text, a call's tool and summary, escaped text as read.
TEST(Conversation, FindGivesEveryMatchingEntry) {
  TestHome home;
  std::vector<std::string> lines;
  // 300 prompts come first, so the call, its result and the escaped prompt are entries 300, 301
  // and 302.
  for (int i = 0; i < 300; ++i) lines.push_back(user("\"prompt " + std::to_string(i) + "\""));
  lines.push_back(call("Bash", R"({"command": "make NEEDLE"})"));
  lines.push_back(user(R"([{"type": "tool_result", "tool_use_id": "c1", "content": ")" + std::string(3000, 'x') +
                       R"( needle at the end"}])"));
  // Not JSON, so it gives no entry and its "needle" must not be found.
  lines.push_back("not json needle");
  // The JSON escapes are read before matching, so the search words are the text as read, not the
  // raw bytes of the line.
  lines.push_back(user(R"("caf\u00e9 \"quoted\" a/b")"));
  std::string path = home.write_transcript("p", "s", lines);
  std::optional<ConversationMap> map = scan_conversation(path);
  ASSERT_TRUE(map);
  // Every word must appear, in any order and case, extra blanks ignored; "needle" hits the call's
  // command and the end of the 3000-character result, and "29 prompt" matches each prompt whose
  // number contains 29.
  struct Case {
    std::string words;
    std::vector<int64_t> expected;
  } cases[] = {
      {"needle", {300, 301}},
      {"Bash make", {300}},
      {"make  bash", {300}},
      {"29 prompt", {29, 129, 229, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299}},
      {"needle end", {301}},
      {"caf\u00e9", {302}},
      {"\"quoted\" a/b", {302}},
      {"nowhere", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_in_conversation(path, *map, c.words), c.expected) << c.words;
}

class TranscriptEndpointTest : public ::testing::Test {
 protected:
  TestHome home;
  // world is declared after home, so home is already built when WorldGuard receives it.
  WorldGuard world{home};
  std::string path;

  void SetUp() override {
    path = home.write_transcript(
        "p", "s",
        {user(R"("one")"), call("Task", R"({"description": "look"})", "t1"),
         user(R"([{"type": "tool_result", "tool_use_id": "t1", "content": "done"}])",
              R"(, "toolUseResult": {"agentId": "ab12"})"),
         user(R"("two")")});
    // The run's own transcript, in the session's subagents folder and named after the agent id its
    // result reported, is what agent=ab12 reads.
    write_file(home.projects() + "/p/s/subagents/agent-ab12.jsonl", user(R"("sub task")") + "\n");
    // Indexes the home, so the endpoints can look up session "s".
    index_all();
  }

  // Code and body in one string, so a failing comparison shows both.
  static std::string body(const Reply& reply) { return std::to_string(reply.code) + " " + reply.body; }
};

TEST_F(TranscriptEndpointTest, PagesOfTheSessionAndOfItsSubagentRun) {
  // Entries are the prompt "one", the Task call, its result and the prompt "two"; from=1&limit=2
  // gives the call and its result, and the call carries agent ab12.
  Reply page = get_transcript("/api/transcript/s", "from=1&limit=2");
  EXPECT_EQ(page.code, 200);
  std::optional<Json> reply = parse_json(page.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_json_text(*reply->get("total")), "4");
  EXPECT_EQ(to_json_text(*reply->get("prompts")), "2");
  EXPECT_EQ(reply->get("entries")->array()->size(), 2u);
  EXPECT_EQ(text_of(reply->get("entries")->array()->at(0).get("agentId")), "ab12");

  // prompt=1 starts the page at the second prompt, entry 3, whose text is "two".
  EXPECT_EQ(text_of(parse_json(get_transcript("/api/transcript/s", "prompt=1").body)->get("entries")->array()->at(0).get("text")),
            "two");
  Reply sub = get_transcript("/api/transcript/s", "agent=ab12");
  EXPECT_EQ(text_of(parse_json(sub.body)->get("entries")->array()->at(0).get("text")), "sub task") << body(sub);
  // entry=1 gives one full entry, with the Task call's whole input.
  EXPECT_EQ(text_of(parse_json(get_transcript("/api/transcript/s", "entry=1").body)->get("entry")->get("input")->get("description")),
            "look");
  // The query is percent-decoded, and the words match entry 3's prompt regardless of case.
  EXPECT_EQ(body(get_transcript("/api/transcript/s", "find=T%77o")),
            R"(200 {"id": "s", "agentId": null, "total": 4, "matches": [3]})");
  // from equal to total is allowed and gives an empty page; from=5 is refused in the next test.
  EXPECT_EQ(body(get_transcript("/api/transcript/s", "from=4")),
            R"(200 {"id": "s", "agentId": null, "total": 4, "prompts": 2, "from": 4, "entries": []})");
}

TEST_F(TranscriptEndpointTest, ErrorsOfLookupAndPaging) {
  struct Case {
    // from must lie between 0 and total, limit between 1 and 1000, prompt below the prompt count
    // and entry below total; negative, non-numeric, fractional and overflowing values are all bad
    // paging, and an agent id that names no run, even once decoded, is not found.
    std::string target, query, expected;
  } cases[] = {
      {"/api/transcript/nope", "", R"(404 {"error": "not indexed"})"},
      {"/api/transcript/", "", R"(404 {"error": "not indexed"})"},
      {"/api/transcript/s", "agent=zz99", R"(404 {"error": "no such subagent run"})"},
      {"/api/transcript/s", "agent=..%2F..%2Fs", R"(404 {"error": "no such subagent run"})"},
      {"/api/transcript/s", "from=-1", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "from=abc", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "from=5", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "from=99999999999", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "limit=0", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "limit=1001", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "prompt=2", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "entry=4", R"(400 {"error": "bad paging"})"},
      {"/api/transcript/s", "limit=1.5", R"(400 {"error": "bad paging"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(body(get_transcript(c.target, c.query)), c.expected) << c.query;

  // The session stays indexed while its transcript is gone, which gives a different 404 from an
  // unknown session.
  std::filesystem::remove(path);
  EXPECT_EQ(body(get_transcript("/api/transcript/s", "")), R"(404 {"error": "no transcript"})");
}

// The export: results under the calls they answer (here answered in the
// other order), each kind of call in its own form, an image as a
// placeholder, and the subagent run as a section headed by its task.
TEST_F(TranscriptEndpointTest, ExportReadsAsMarkdown) {
  // Session "e" answers its two calls in reverse order, has a command holding a run of three
  // backticks and a task description with angle brackets, and starts with a prompt of text and an
  // image.
  home.write_transcript(
      "p", "e",
      {user(R"([{"type": "text", "text": "look at this"}, {"type": "image", "source": {}}])"),
       assistant(R"([{"type": "text", "text": "Two reads."},)"
                 R"( {"type": "tool_use", "id": "r1", "name": "Bash", "input": {"command": "cat <<'EOF'\nhi ```\nEOF"}},)"
                 R"( {"type": "tool_use", "id": "r2", "name": "Edit", "input": {"file_path": "/a.c", "old_string": "x", "new_string": "y\nz"}}])"),
       user(R"([{"type": "tool_result", "tool_use_id": "r2", "content": "edited"},)"
            R"( {"type": "tool_result", "tool_use_id": "r1", "is_error": true, "content": "Exit code 1"}])"),
       call("Task", R"({"description": "Dig <deep>", "prompt": "find it"})", "t1"),
       user(R"([{"type": "tool_result", "tool_use_id": "t1", "content": "found"}])",
            R"(, "toolUseResult": {"agentId": "ab34"})"),
       user(R"("<command-name>/clear</command-name>")")});
  // The subagent run, which the export must place in a section of its own after the main
  // conversation.
  write_file(home.projects() + "/p/e/subagents/agent-ab34.jsonl",
             user(R"("find it")") + "\n" + assistant(R"([{"type": "text", "text": "it is here"}])") + "\n");
  index_all();
  std::optional<std::string> markdown = conversation_markdown("e");
  ASSERT_TRUE(markdown);
  const std::string& md = *markdown;
  // Finds a piece of the markdown, failing with the whole text shown when it is missing; comparing
  // two positions checks their order.
  auto at = [&](std::string_view piece) {
    size_t found = md.find(piece);
    EXPECT_NE(found, std::string::npos) << piece << "\n" << md;
    return found;
  };
  // rfind from position 0 checks that md starts with the heading taken from the first prompt's
  // text, then the session id and the timestamps, all "T" here.
  EXPECT_EQ(md.rfind("# look at this\n\nSession `e` \u00b7 T to T\n\n", 0), 0u) << md;
  EXPECT_LT(at("## You\n\nlook at this\n[image]\n"), at("## Claude\n\nTwo reads.\n"));
  // A backtick run in the command makes the fence longer than it.
  EXPECT_LT(at("<summary>Bash: cat &lt;&lt;'EOF'"), at("````sh\ncat <<'EOF'\nhi ```\nEOF\n````\n\n**Error:**\n"));
  // r1's error closes its details before the Edit opens, so the result sits under its own call
  // even though it came second.
  EXPECT_LT(at("**Error:**\n\n```text\nExit code 1\n```\n\n</details>"), at("<summary>Edit: /a.c</summary>"));
  // The Edit shows as a diff of its old and new strings, the line break in new_string giving two +
  // lines.
  EXPECT_LT(at("```diff\n-x\n+y\n+z\n```\n\n**Result:**\n\n```text\nedited\n```\n\n</details>"),
            at("<summary>Task: Dig &lt;deep&gt;</summary>"));
  // The note is shown as a text block, and the subagent section follows the note, its heading
  // keeping the raw angle brackets that the call's summary escaped.
  EXPECT_LT(at("<summary>Note</summary>\n\n```text\n<command-name>/clear</command-name>"),
            at("## Subagent run: Dig <deep>\n\n### Task\n\nfind it\n\n### Claude\n\nit is here\n"));
  // No call here needs its input dumped as JSON, since each has a form of its own.
  EXPECT_EQ(md.find("```json"), std::string::npos);

  // An unknown session gives no markdown; the export endpoint serves the same text as markdown and
  // answers a target without .md, or an id that is not indexed, as not indexed.
  EXPECT_EQ(conversation_markdown("nope"), std::nullopt);
  Reply reply = get_export("/api/export/e.md");
  EXPECT_EQ(reply.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(reply.body, md);
  EXPECT_EQ(body(get_export("/api/export/e")), R"(404 {"error": "not indexed"})");
  EXPECT_EQ(body(get_export("/api/export/zz.md")), R"(404 {"error": "not indexed"})");
}

}  // namespace
}  // namespace vellumark
