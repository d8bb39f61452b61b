/*
 * Tests the session digest that parse_session builds from a transcript, the commit_messages
 * extraction of messages from shell commands, and the is_noise_prompt rule. The ParserTest fixture
 * writes the given lines as the transcript of project "p", session "s1" in a fresh TestHome,
 * parses that path, and reads single keys back as JSON text. The digest tests pin which line wins
 * for each key: first, last, last non-empty, summed or counted. They also pin which lines or
 * values are dropped without failing the whole file, and what transcripts under the session's
 * "subagents" directory add to the digest.
 */
#include "index/digest/parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "index/transcript/commit_messages.h"
#include "index/transcript/entries.h"
#include "support/test_home.h"

namespace vellumark {
namespace {

using testing::TestHome;
using testing::write_file;

// content_json goes in raw as message.content, while extra is spliced at the top level after the
// message object, so it must start with ", ". For example, user("\"x\"", R"(, "cwd": "/a")") gives
// {"type": "user", "message": {"role": "user", "content": "x"}, "cwd": "/a"}.
std::string user(const std::string& content_json, const std::string& extra = "") {
  return R"({"type": "user", "message": {"role": "user", "content": )" + content_json + "}" +
         extra + "}";
}

// Unlike user(), the extra text lands inside the message object, after content, which is where the
// model and usage fields are read from.
std::string assistant(const std::string& content_json, const std::string& extra_message = "") {
  return R"({"type": "assistant", "message": {"content": )" + content_json + extra_message + "}}";
}

// input_json is inserted unquoted, so callers pass a JSON object, or a wrong type on purpose.
std::string tool_use(const std::string& name, const std::string& input_json) {
  return R"({"type": "tool_use", "name": ")" + name + R"(", "input": )" + input_json + "}";
}

class ParserTest : public ::testing::Test {
 protected:
  TestHome home;

  // A failed parse still records the failure, but returns an empty Json, so that field() gives
  // "<absent>" for every key instead of dereferencing nothing.
  Json parse(const std::vector<std::string>& lines) {
    std::string path = home.write_transcript("p", "s1", lines);
    std::optional<Json> digest = parse_session(path);
    EXPECT_TRUE(digest);
    return digest ? *digest : Json();
  }

  // "<absent>" keeps a missing key apart from a key holding JSON null, which prints as "null".
  static std::string field(const Json& digest, const char* key) {
    const Json* value = digest.get(key);
    return value ? to_json_text(*value) : "<absent>";
  }
};

// No line is a usable object, so every key keeps its initial value, in the fixed order shown. The
// size of 36 is the 31 bytes of the five lines plus one line feed after each.
TEST_F(ParserTest, FieldOrderAndInitialValuesForAnUnreadableBody) {
  Json digest = parse({"", "not json", "{\"type\": \"user\"", "[1, 2]", "  "});
  std::string text = to_json_text(digest);
  std::string path = home.projects() + "/p/s1.jsonl";
  EXPECT_EQ(text, "{\"id\": \"s1\", \"path\": \"" + path +
                      "\", \"size\": 36, \"cwd\": null, \"gitBranch\": null, \"version\": null, "
                      "\"started\": null, \"ended\": null, \"aiTitle\": null, \"firstPrompt\": null, "
                      "\"lastPrompt\": null, \"models\": [], \"sidechain\": false, \"nMessages\": 0, "
                      "\"outputTokens\": 0, \"tools\": {}, \"prompts\": [], \"written\": {}, "
                      "\"edited\": {}, \"commits\": [], \"nSubagents\": 0}");
}

// Timestamps are not compared. In b, ended is T1 because its line comes last, so ended can sort
// before started. In a, the empty timestamp on the third line does not become the end. Lines
// without a type still supply timestamps.
TEST_F(ParserTest, TimestampsFollowFileOrderOnly) {
  Json a = parse({R"({"type": "x", "timestamp": "T2"})", R"({"type": "x", "timestamp": "T1"})",
                  R"({"type": "x", "timestamp": ""})", R"({"type": "x", "timestamp": "T3"})"});
  EXPECT_EQ(field(a, "started"), "\"T2\"");
  EXPECT_EQ(field(a, "ended"), "\"T3\"");
  Json b = parse({R"({"timestamp": "T2"})", R"({"timestamp": "T3"})", R"({"timestamp": "T1"})"});
  EXPECT_EQ(field(b, "ended"), "\"T1\"");
}

// gitBranch ends as "dev" because the third line's "" is skipped, and version stays "1.0" past the
// second line's "".
TEST_F(ParserTest, CwdFirstWinsBranchAndVersionLastNonEmpty) {
  Json digest = parse({
      user("\"one\"", R"(, "cwd": "/a", "gitBranch": "main", "version": "1.0")"),
      user("\"two\"", R"(, "cwd": "/b", "gitBranch": "dev", "version": "")"),
      user("\"three\"", R"(, "cwd": "/c", "gitBranch": "")"),
  });
  EXPECT_EQ(field(digest, "cwd"), "\"/a\"");
  EXPECT_EQ(field(digest, "gitBranch"), "\"dev\"");
  EXPECT_EQ(field(digest, "version"), "\"1.0\"");
}

// The second and third cases differ only by a later line with no cwd. A lone "" is kept as "", but
// "" followed by a line without cwd reads as null.
TEST_F(ParserTest, CwdKeepsTheLastValueUntilOneIsNonEmpty) {
  EXPECT_EQ(field(parse({user("\"x\"", R"(, "cwd": "/a")"), user("\"y\"")}), "cwd"), "\"/a\"");
  EXPECT_EQ(field(parse({user("\"x\"", R"(, "cwd": "")")}), "cwd"), "\"\"");
  EXPECT_EQ(field(parse({user("\"x\"", R"(, "cwd": "")"), user("\"y\"")}), "cwd"), "null");
}

// The noise lines give no prompt and no message count, yet their cwd, gitBranch and version are
// still taken. The last prompt has no timestamp of its own, so its "t" is null rather than an
// earlier line's. U+3000 at the start of a real prompt stays in its text.
TEST_F(ParserTest, NoisePromptsAreLeftOutButStillCount) {
  Json digest = parse({
      user(R"("  <command-name>/clear</command-name>")", R"(, "cwd": "/a", "timestamp": "T1")"),
      user(R"("Caveat: the messages below")", R"(, "gitBranch": "b1")"),
      user(R"("[Request interrupted by user]")", R"(, "version": "2.0")"),
      user(R"(" \n\t ")"),
      user(R"("real but meta")", R"(, "isMeta": true)"),
      user(R"("caveat: lower case is a prompt")", R"(, "timestamp": "T2")"),
      user(R"("\u3000 leading space kept")", R"(, "isMeta": false)"),
  });
  EXPECT_EQ(field(digest, "cwd"), "\"/a\"");
  EXPECT_EQ(field(digest, "gitBranch"), "\"b1\"");
  EXPECT_EQ(field(digest, "version"), "\"2.0\"");
  EXPECT_EQ(field(digest, "nMessages"), "2");
  EXPECT_EQ(field(digest, "prompts"),
            R"([{"t": "T2", "text": "caveat: lower case is a prompt"}, )"
            R"({"t": null, "text": "\u3000 leading space kept"}])");
  EXPECT_EQ(field(digest, "firstPrompt"), "\"caveat: lower case is a prompt\"");
}

// Only non-empty text blocks join, so the result is "a\nb". A bare string, an image and a message
// holding only a tool_result add no prompt, and object content is no content at all.
TEST_F(ParserTest, ContentBlocksJoinWithLineFeeds) {
  Json digest = parse({
      user(R"([{"type": "text", "text": "a"}, {"type": "text", "text": ""}, "str", )"
           R"({"type": "image"}, {"type": "text", "text": "b"}])"),
      user(R"([{"type": "tool_result", "content": "ignored"}])"),
      user(R"({"type": "text", "text": "an object is no content"})"),
  });
  EXPECT_EQ(field(digest, "prompts"), R"([{"t": null, "text": "a\nb"}])");
}

// The prompt alternates "x" with the two-byte "é". firstPrompt keeps 300 characters, which is 150
// of each, or 450 bytes. The prompts entry keeps 600 characters, or 900 bytes. The cut counts code
// points, so it never splits an "é".
TEST_F(ParserTest, PromptCuts) {
  std::string long_prompt;
  for (int i = 0; i < 1000; ++i) long_prompt += i % 2 ? "\xC3\xA9" : "x";  // é counts once
  Json digest = parse({user("\"" + long_prompt + "\"")});
  EXPECT_EQ(field(digest, "nMessages"), "1");
  EXPECT_EQ(text_of(digest.get("firstPrompt")).size(), 150u + 150u * 2);
  const Json& prompt = (*digest.get("prompts")->array())[0];
  EXPECT_EQ(text_of(prompt.get("text")).size(), 300u + 300u * 2);
}

// aiTitle skips the empty title. A non-boolean isSidechain of 1 reads as true.
TEST_F(ParserTest, TitlesLastPromptsAndSidechain) {
  Json digest = parse({
      R"({"type": "ai-title", "aiTitle": "First title"})",
      R"({"type": "ai-title", "aiTitle": ""})",
      R"({"type": "last-prompt", "lastPrompt": "last one"})",
      R"({"type": "ai-title", "aiTitle": "Second title"})",
      R"({"type": "other", "isSidechain": false})",
  });
  EXPECT_EQ(field(digest, "aiTitle"), "\"Second title\"");
  EXPECT_EQ(field(digest, "lastPrompt"), "\"last one\"");
  EXPECT_EQ(field(digest, "sidechain"), "false");
  EXPECT_EQ(field(parse({R"({"type": "x", "isSidechain": 1})"}), "sidechain"), "true");
}

// tools keeps first-seen order and counts a nameless tool_use as "?". Its file_path "/x" reaches
// neither map. Write paths come from file_path or notebook_path. Edit and NotebookEdit fill
// edited, and the Edit with {} counts as a call with no path. The text block and the bare 7 are
// ignored.
TEST_F(ParserTest, ToolCalls) {
  Json digest = parse({
      assistant("[" + tool_use("Write", R"({"file_path": "/r/a.html"})") + ", " +
                tool_use("Write", R"({"notebook_path": "/r/n.ipynb"})") + ", " +
                tool_use("Edit", R"({})") + ", " + tool_use("Edit", R"({"file_path": "/r/a.html"})") +
                ", " + tool_use("NotebookEdit", R"({"notebook_path": "/r/n.ipynb"})") + ", " +
                R"({"type": "tool_use", "input": {"file_path": "/x"}}, )" +
                tool_use("Write", R"({"file_path": "/r/a.html"})") + ", " +
                R"({"type": "text", "text": "hi"}, 7)" + "]"),
  });
  EXPECT_EQ(field(digest, "tools"), R"({"Write": 3, "Edit": 2, "NotebookEdit": 1, "?": 1})");
  EXPECT_EQ(field(digest, "written"), R"({"/r/a.html": 2, "/r/n.ipynb": 1})");
  EXPECT_EQ(field(digest, "edited"), R"({"/r/a.html": 1, "/r/n.ipynb": 1})");
}

// models comes out sorted and without duplicates, with the empty name left out. outputTokens is 5
// + 7, because a missing count, a string count and a line with no message add nothing.
TEST_F(ParserTest, ModelsAndTokens) {
  Json digest = parse({
      assistant("[]", R"(, "model": "zeta", "usage": {"output_tokens": 5})"),
      assistant("[]", R"(, "model": "alpha", "usage": {"output_tokens": 7})"),
      assistant("[]", R"(, "model": "zeta", "usage": {})"),
      assistant("[]", R"(, "model": "", "usage": {"output_tokens": "lots"})"),
      R"({"type": "assistant"})",
  });
  EXPECT_EQ(field(digest, "models"), R"(["alpha", "zeta"])");
  EXPECT_EQ(field(digest, "outputTokens"), "12");
}

// Each wrongly typed field is ignored on its own rather than dropping its line. A numeric name
// counts as "?", and a Bash call with a numeric command still counts. The numeric timestamp is not
// taken, so started is "T".
TEST_F(ParserTest, UnexpectedTypesAreIgnored) {
  Json digest = parse({
      R"({"type": "user", "cwd": 5, "gitBranch": ["x"], "message": "text"})",
      R"({"type": "user", "message": {"content": 12}})",
      R"({"type": "assistant", "message": {"model": 3, "usage": [], "content": "text"}})",
      R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "name": 4, "input": []}]}})",
      R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "name": "Bash", "input": {"command": 9}}]}})",
      R"({"type": ["user"], "timestamp": 5})",
      user(R"("fine")", R"(, "timestamp": "T")"),
  });
  EXPECT_EQ(field(digest, "cwd"), "null");
  EXPECT_EQ(field(digest, "tools"), R"({"?": 1, "Bash": 1})");
  EXPECT_EQ(field(digest, "nMessages"), "1");
  EXPECT_EQ(field(digest, "started"), "\"T\"");
}

// The stray 0x80 byte becomes U+FFFD. A lone carriage return and a CRLF each end a line, which
// gives three prompts.
TEST_F(ParserTest, InvalidUtf8AndLoneCarriageReturns) {
  std::string path = home.projects() + "/p/s1.jsonl";
  write_file(path, user("\"a\x80z\"") + "\r" + user("\"b\"") + "\r\n" + user("\"c\""));
  std::optional<Json> digest = parse_session(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_json_text(*digest->get("prompts")),
            R"([{"t": null, "text": "a\ufffdz"}, {"t": null, "text": "b"}, {"t": null, "text": "c"}])");
}

// A JavaScript writer that cuts a text inside an emoji leaves a lone
// surrogate escape; numbers may be wider than 64 bits. Both are valid JSON,
// so the lines count, while lines that are not JSON are still skipped.
TEST_F(ParserTest, ValidLinesThatAStrictReaderRefusesAreKept) {
  Json digest = parse({
      user(R"("one")", R"(, "timestamp": "T1")"),
      user(R"("cut emoji \ud83d")", R"(, "timestamp": "T2")"),
      user(R"("lone low \ude00 and a pair \ud83d\ude00")", R"(, "timestamp": "T3", "n": 123456789012345678901234)"),
      user(R"("wide negative")", R"(, "timestamp": "T4", "n": -9223372036854775809)"),
      user(R"("still broken \ud83d")", R"(, "timestamp": "T5", "n": 0123)"),
      R"({"type": "x", "timestamp": "T6", "n": 18446744073709551616})",
  });
  EXPECT_EQ(field(digest, "nMessages"), "4");
  EXPECT_EQ(field(digest, "prompts"),
            R"([{"t": "T1", "text": "one"}, {"t": "T2", "text": "cut emoji \ufffd"}, )"
            R"({"t": "T3", "text": "lone low \ufffd and a pair \ud83d\ude00"}, )"
            R"({"t": "T4", "text": "wide negative"}])");
  EXPECT_EQ(field(digest, "ended"), "\"T6\"");
}

// Only whole numbers of none or more count, and the sum stops at the
// largest int64 rather than wrapping.
TEST_F(ParserTest, OutputTokensAreWholeNonNegativeAndSaturate) {
  // Each case sums output_tokens over one assistant line per count. 2^64-1 and 1e30 saturate the
  // sum, while 1e400 adds nothing. Negatives, 2.5, a string and null add nothing. In the last
  // case, 2.0 + 1 gives 3.
  struct Case {
    std::vector<std::string> counts;
    std::string total;
  } cases[] = {
      {{"9223372036854775807", "9223372036854775807"}, "9223372036854775807"},
      {{"9223372036854775807", "9223372036854775807", "-1"}, "9223372036854775807"},
      {{"5", "-9223372036854775807", "-3"}, "5"},
      {{"18446744073709551615", "3"}, "9223372036854775807"},
      {{"1e30", "7"}, "9223372036854775807"},
      {{"2.0", "2.5", "-0.0", "1e400", "\"4\"", "null", "1"}, "3"},
  };
  // Each case parses a fresh set of lines, so totals never carry across cases.
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (const std::string& count : c.counts) {
      lines.push_back(assistant("[]", R"(, "usage": {"output_tokens": )" + count + "}"));
    }
    EXPECT_EQ(field(parse(lines), "outputTokens"), c.total) << ::testing::PrintToString(c.counts);
  }
}

// Valid JSON that other readers take (as infinity): the line is kept.
TEST_F(ParserTest, ANumberBeyondAnyDoubleKeepsItsLine) {
  // 1e400 at the top level and -1E+999 inside usage both leave their lines counted: the prompt is
  // kept and the 5 tokens are summed.
  Json digest = parse({user(R"("read the config")", R"(, "timestamp": "T1", "costUSD": 1e400)"),
                       assistant("[]", R"(, "model": "m", "usage": {"output_tokens": 5, "cache": -1E+999})")});
  EXPECT_EQ(field(digest, "prompts"), R"([{"t": "T1", "text": "read the config"}])");
  EXPECT_EQ(field(digest, "outputTokens"), "5");
}

// A FIFO or a device named like a transcript would block a read or never
// end; the parser skips it as a file that cannot be read.
TEST_F(ParserTest, OnlyRegularFilesAreRead) {
  std::string fifo = home.projects() + "/p/fifo.jsonl";
  std::filesystem::create_directories(home.projects() + "/p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(parse_session(fifo));
  std::string zero = home.projects() + "/p/zero.jsonl";
  std::filesystem::create_symlink("/dev/zero", zero);
  EXPECT_FALSE(parse_session(zero));

  // An unreadable FIFO or /dev/zero entry among the subagent transcripts is skipped, and the main
  // transcript still gives its digest.
  std::string path = home.write_transcript("p", "s1", {assistant("[]", R"(, "model": "m")")});
  std::filesystem::create_directories(home.projects() + "/p/s1/subagents");
  ASSERT_EQ(::mkfifo((home.projects() + "/p/s1/subagents/agent-fifo.jsonl").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", home.projects() + "/p/s1/subagents/agent-zero.jsonl");
  std::optional<Json> digest = parse_session(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_json_text(*digest->get("models")), R"(["m"])");
}

// nSubagents is 2: agent-a.jsonl and the directory named unreadable.jsonl. The .txt file and the
// dot-file are not counted. The subagent adds to written, models and outputTokens. Its timestamp,
// cwd, sidechain flag and prompt leave ended, cwd, sidechain and nMessages as the main transcript
// has them.
TEST_F(ParserTest, SubagentTranscripts) {
  std::string path = home.write_transcript("p", "s1", {
      R"({"type": "x", "timestamp": "T1"})",
      assistant("[" + tool_use("Write", R"({"file_path": "/main"})") + "]", R"(, "model": "m-main")"),
  });
  std::string subagents = home.projects() + "/p/s1/subagents/";
  write_file(subagents + "agent-a.jsonl",
             user(R"("sub prompt")", R"(, "cwd": "/sub", "timestamp": "T9", "isSidechain": true)") +
                 "\n" +
                 assistant("[" + tool_use("Write", R"({"file_path": "/sub"})") + "]",
                           R"(, "model": "m-sub", "usage": {"output_tokens": 3})") +
                 "\n");
  write_file(subagents + "notes.txt", "not a transcript");
  write_file(subagents + ".hidden.jsonl", assistant("[]", R"(, "model": "hidden")"));
  ::mkdir((subagents + "unreadable.jsonl").c_str(), 0755);  // listed, but cannot be read

  std::optional<Json> digest = parse_session(path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(to_json_text(*digest->get("nSubagents")), "2");
  EXPECT_EQ(to_json_text(*digest->get("written")), R"({"/main": 1, "/sub": 1})");
  EXPECT_EQ(to_json_text(*digest->get("models")), R"(["m-main", "m-sub"])");
  EXPECT_EQ(to_json_text(*digest->get("outputTokens")), "3");
  EXPECT_EQ(to_json_text(*digest->get("ended")), "\"T1\"");
  EXPECT_EQ(to_json_text(*digest->get("sidechain")), "false");
  EXPECT_EQ(to_json_text(*digest->get("nMessages")), "0");
  EXPECT_EQ(to_json_text(*digest->get("cwd")), "null");
}

// A missing path and a directory both give no value, rather than an empty digest.
TEST_F(ParserTest, ATranscriptThatCannotBeReadGivesNoValue) {
  EXPECT_FALSE(parse_session(home.path + "/missing.jsonl"));
  std::string dir = home.projects() + "/p/dir.jsonl";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(parse_session(dir));
}

TEST_F(ParserTest, TheSampleTranscript) {
  std::optional<Json> digest = parse_session(std::string(FIXTURES_DIR) +
                                             "/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl");
  ASSERT_TRUE(digest);
  EXPECT_EQ(text_of(digest->get("cwd")), "/Volumes/AliDev/ai-projects/claude-parser");
  EXPECT_EQ(to_json_text(*digest->get("models")), R"(["claude-opus-4-1-20250805"])");
  EXPECT_EQ(to_json_text(*digest->get("nMessages")), "6");
  EXPECT_EQ(to_json_text(*digest->get("gitBranch")), "null");  // always "" in the sample
}

// Each "git commit" in a chain yields only its first -m. "-am" and upper case yield nothing, and
// an -m belonging to a later command after && is not taken. The white space between words may be
// tabs, line feeds or Unicode spaces such as the em space and the no-break space.
TEST(CommitMessages, Pattern) {
  struct Case {
    std::string command;
    std::vector<std::string> messages;
  } cases[] = {
      {"git commit -m 'Fix parser'", {"Fix parser"}},
      {"git commit -m \"Fix parser\"", {"Fix parser"}},
      {"git commit -am 'x'", {}},
      {"git commit -m 'a' && git commit -m 'b'", {"a", "b"}},
      {"git commit -m 'a' -m 'b'", {"a"}},
      {"git add . ; git commit -m 'x'", {"x"}},
      {"git commit && echo -m 'x'", {}},
      {"git commit -m 'line one\nline two'", {"line one\nline two"}},
      {"git commit -m '' -m 'b'", {"' -m "}},
      {"git commit -m \"it's done\"", {"it's done"}},
      {"legit commit -m 'yes'", {"yes"}},
      {"git\t commit --amend\n -m\n'multi'", {"multi"}},
      {"git\xE2\x80\x83" "commit -m\xC2\xA0'unicode space'", {"unicode space"}},
      {"GIT COMMIT -m 'x'", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_messages(c.command), c.messages) << c.command;
}

// The assistant's commits put the message in a here-document; git gets its body.
TEST(CommitMessages, HereDocuments) {
  struct Case {
    std::string command;
    std::vector<std::string> messages;
  } cases[] = {
      {"git commit -m \"$(cat <<'EOF'\nfeat: add x\n\nWhy it matters.\nEOF\n)\"", {"feat: add x\n\nWhy it matters."}},
      {"git commit -m \"$(cat <<EOF\nplain\nEOF\n)\"", {"plain"}},
      {"git commit -m \"$(cat <<\"EOF\"\ndouble\nEOF\n)\"", {"double"}},
      {"git commit -m \"$(cat << 'MSG'\nspaced, other word\nMSG\n)\"", {"spaced, other word"}},
      {"git commit -m \"$(cat <<-EOF\n\ttabbed\n\t\tdeeper\n\tEOF\n)\"", {"tabbed\ndeeper"}},
      // a quote in the body does not end the message
      {"git commit -m \"$(cat <<'EOF'\nfix \"quoted\" name\nEOF\n)\"", {"fix \"quoted\" name"}},
      // a line that merely starts with the word does not close the body
      {"git commit -m \"$(cat <<'EOF'\nEOF is near\nEOF\n)\"", {"EOF is near"}},
      // the trailing line ends go, as the shell drops them
      {"git commit -m \"$(cat <<'EOF'\nend\n\n\nEOF\n)\"", {"end"}},
      // the search goes on after the body: a commit inside it is not another
      {"git commit -m \"$(cat <<'EOF'\nsee git commit -m 'y'\nEOF\n)\" && git commit -m 'next'",
       {"see git commit -m 'y'", "next"}},
      {"git add -A && git commit -m \"$(cat <<'EOF'\none\nEOF\n)\"; git commit -m \"$(cat <<'EOF'\ntwo\nEOF\n)\"",
       {"one", "two"}},
      // not this form: group 2 as before
      {"git commit -m '$(cat <<EOF\nliteral\nEOF\n)'", {"$(cat <<EOF\nliteral\nEOF\n)"}},
      {"git commit -m \"$(cat <<'EOF'\nnever closed\n)\"", {"$(cat <<'EOF'\nnever closed\n)"}},
      {"git commit -m \"$(date)\"", {"$(date)"}},
      {"git commit -m \"$(catx <<EOF\nx\nEOF\n)\"", {"$(catx <<EOF\nx\nEOF\n)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_messages(c.command), c.messages) << c.command;
}

// The 250-character body is cut to 200 after it is taken from the here-document.
TEST_F(ParserTest, AHereDocumentCommitIsCutTo200Characters) {
  std::string body(250, 'h');
  Json digest = parse({assistant("[" + tool_use("Bash", R"({"command": "git commit -m \"$(cat <<'EOF'\n)" +
                                                            body + R"(\nEOF\n)\""})") +
                                 "]")});
  EXPECT_EQ(field(digest, "commits"), "[\"" + std::string(200, 'h') + "\"]");
}

// The first message is cut to 200 characters, and the second commit in the same command still
// yields "b".
TEST_F(ParserTest, CommitMessagesAreCutTo200Characters) {
  std::string message(250, 'm');
  Json digest = parse({assistant("[" + tool_use("Bash", R"({"command": "git commit -m ')" + message +
                                                            R"(' && git commit -m \"b\""})") +
                                 "]")});
  EXPECT_EQ(field(digest, "commits"), "[\"" + std::string(200, 'm') + "\", \"b\"]");
}

// The empty string and white space alone, including U+3000, are noise. A tag makes a prompt noise
// only at the start, after any white space. "Caveat:" must match in case and carry its colon.
TEST(NoisePrompt, Rules) {
  EXPECT_TRUE(is_noise_prompt(""));
  EXPECT_TRUE(is_noise_prompt(" \xE3\x80\x80 "));
  EXPECT_TRUE(is_noise_prompt("\n<local-command>"));
  EXPECT_TRUE(is_noise_prompt("Caveat: x"));
  EXPECT_TRUE(is_noise_prompt("[Request interrupted by user for tool use]"));
  EXPECT_FALSE(is_noise_prompt("caveat: x"));
  EXPECT_FALSE(is_noise_prompt("Caveat x"));
  EXPECT_FALSE(is_noise_prompt("hello <b>"));
}

}  // namespace
}  // namespace vellumark
