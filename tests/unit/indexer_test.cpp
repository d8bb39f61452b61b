/*
 * Checks the transcript indexer in a temporary home. index_all writes one digest file per listed
 * transcript, stamped with stamp_of, and a summary list that copy_summaries reads back in listing
 * order. A later pass reuses a digest only while its stamp still matches and its file still
 * parses, so tests overwrite a stored aiTitle and look at the next title. PROGRESS counts each
 * pass. The last tests pin the stamp text and summary_of.
 */
#include "index/indexer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>

#include "index/transcripts.h"
#include "platform/settings.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

// Builds one user entry with text as its prompt; text is pasted in unescaped, so callers pass only
// plain words with no quotes or backslashes.
std::string prompt_line(const std::string& text) {
  return R"({"type": "user", "cwd": "/w", "timestamp": "2025-01-01T00:00:00Z", "message": {"content": ")" +
         text + "\"}}";
}

// Sets access and modification time to one whole second; the utime result goes unchecked.
void set_mtime(const std::string& path, time_t seconds) {
  utimbuf times{seconds, seconds};
  ::utime(path.c_str(), &times);
}

std::vector<std::string> index_ids() {
  std::vector<std::string> ids;
  for (const Summary& summary : copy_summaries()) ids.emplace_back(text_of(summary->get("id")));
  return ids;
}

// Gives the field as JSON text, so text fields come back quoted, as in "hello"; the marker stands
// for an id with no summary.
std::string summary_field(const std::string& id, const char* key) {
  for (const Summary& summary : copy_summaries()) {
    if (text_of(summary->get("id")) == id) return to_json_text(*summary->get(key));
  }
  return "<no summary>";
}

class IndexerTest : public ::testing::Test {
 protected:
  // home is declared before world, so it is built first and destroyed last, since world is built
  // from it.
  TestHome home;
  WorldGuard world{home};

  // Rewrites a stored digest's aiTitle without touching its stamp, so a
  // later title shows whether the next pass took the stored digest.
  void mark_digest(const std::string& id, const std::string& title) {
    std::string file = digest_path(id);
    std::optional<Json> digest = parse_json(read_file(file));
    ASSERT_TRUE(digest);
    digest->set("aiTitle", Json(title));
    write_file(file, to_json_text(*digest));
  }
};

TEST_F(IndexerTest, FirstPassStoresDigestsAndSummariesInListingOrder) {
  for (const char* id : {"a", "b", "c"}) home.write_transcript("proj", id, {prompt_line(id)});
  index_all();

  std::vector<std::string> listed;
  // The expected order comes from list_transcripts itself, so the test holds for whatever order
  // the listing gives.
  for (const std::string& path : list_transcripts(PROJECTS_DIR)) listed.push_back(session_id_of(path));
  EXPECT_EQ(index_ids(), listed);
  EXPECT_EQ(to_json_text(progress_json()), R"({"done": 3, "total": 3, "indexing": false, "initial": false})");

  std::string stored = read_file(digest_path("a"));
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  std::string stamp = stamp_of(home.projects() + "/proj/a.jsonl");
  // The one-line digest ends with nSubagents and then the transcript's stamp, the field a later
  // pass compares.
  EXPECT_TRUE(stored.ends_with(", \"nSubagents\": 0, \"_stamp\": \"" + stamp + "\"}")) << stored;
}

TEST_F(IndexerTest, UnchangedTranscriptsAreNotParsedAgain) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("hello")});
  index_all();
  // Only the stored digest carries this title; parsing the transcript again would give "hello".
  mark_digest("a", "from the stored digest");
  index_all();
  EXPECT_EQ(summary_field("a", "title"), "\"from the stored digest\"");
}

TEST_F(IndexerTest, ChangesThatMakeAPassParseAgain) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("hello")});
  std::string subagents = home.projects() + "/proj/a/subagents/";
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"a new modification time", [&] { set_mtime(path, 1000000000); }},
      {"a grown transcript", [&] { write_file(path, read_file(path) + prompt_line("more") + "\n"); }},
      {"a new subagent transcript", [&] { write_file(subagents + "agent-1.jsonl", "{}\n"); }},
      {"a grown subagent transcript", [&] { write_file(subagents + "agent-1.jsonl", "{}\n{}\n"); }},
      {"a cut-off digest file", [&] { write_file(digest_path("a"), R"({"id": "a", "_st)"); }},
      {"an emptied digest file", [&] { write_file(digest_path("a"), ""); }},
      {"a deleted digest file", [&] { fs::remove(digest_path("a")); }},
  };
  index_all();
  for (const Change& change : changes) {
    // Each round starts from a digest with a stale title, so "hello" afterwards proves the
    // transcript was parsed again.
    if (fs::exists(digest_path("a"))) mark_digest("a", "stale");
    change.apply();
    index_all();
    EXPECT_EQ(summary_field("a", "title"), "\"hello\"") << change.what;
    // The rewritten digest carries the transcript's current stamp.
    EXPECT_EQ(text_of(parse_json(read_file(digest_path("a")))->get("_stamp")), stamp_of(path))
        << change.what;
  }
}

TEST_F(IndexerTest, VanishedTranscriptsLeaveTheIndexButKeepTheirDigest) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  std::string gone = home.write_transcript("proj", "b", {prompt_line("b")});
  index_all();
  fs::remove(gone);
  index_all();
  EXPECT_EQ(index_ids(), std::vector<std::string>{"a"});
  // Leaving the index does not delete the digest file.
  EXPECT_TRUE(fs::exists(digest_path("b")));

  home.write_transcript("proj", "b", {prompt_line("back")});
  index_all();
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"a", "b"}));  // back at the end
}

TEST_F(IndexerTest, AnUnreadableTranscriptKeepsItsEarlierSummary) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("first")});
  index_all();
  std::string stored = read_file(digest_path("a"));
  fs::remove(path);
  fs::create_directory(path);  // listed, but no longer readable as a file
  index_all();
  EXPECT_EQ(summary_field("a", "title"), "\"first\"");
  EXPECT_EQ(read_file(digest_path("a")), stored);
  // The unreadable transcript still counts as done in this pass.
  EXPECT_EQ(PROGRESS.done.load(), 1);
}

TEST_F(IndexerTest, OneSessionIdInTwoFolders) {
  home.write_transcript("one", "same", {prompt_line("from one")});
  home.write_transcript("two", "same", {prompt_line("from two, longer")});
  index_all();
  // Both files are counted and parsed, yet the shared id keeps one summary.
  EXPECT_EQ(PROGRESS.total.load(), 2);
  EXPECT_EQ(PROGRESS.done.load(), 2);
  EXPECT_EQ(index_ids(), std::vector<std::string>{"same"});

  // The file that comes later in the listing gives the summary, so the expected title follows the
  // listing.
  bool two_is_later = list_transcripts(PROJECTS_DIR).back().find("/two/") != std::string::npos;
  std::string expected = two_is_later ? "\"from two, longer\"" : "\"from one\"";
  EXPECT_EQ(summary_field("same", "title"), expected);
}

TEST_F(IndexerTest, MissingProjectsFolderEmptiesTheIndex) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  index_all();
  fs::remove_all(home.projects());
  index_all();
  EXPECT_TRUE(index_ids().empty());
  EXPECT_EQ(to_json_text(progress_json()), R"({"done": 0, "total": 0, "indexing": false, "initial": false})");
}

TEST_F(IndexerTest, APassThatFindsOneRunningReturnsAtOnce) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  // A pass that finds indexing already set returns before parsing; the flag is cleared at once so
  // no later pass is blocked.
  PROGRESS.indexing = true;
  index_all();
  PROGRESS.indexing = false;
  EXPECT_FALSE(fs::exists(digest_path("a")));
}

TEST(StampTest, Format) {
  TestHome home;
  std::string path = home.write_transcript("p", "s", {std::string(5119, 'x')});  // 5120 bytes
  write_file(home.projects() + "/p/s/subagents/a.jsonl", std::string(300, 'y'));
  write_file(home.projects() + "/p/s/subagents/b.jsonl", std::string(700, 'y'));
  timespec times[2] = {{1700000000, 700000000}, {1700000000, 700000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  // Traced: 1700000000 whole seconds, the nanoseconds dropped; 5120 transcript bytes; 2 subagent
  // files; 300 + 700 = 1000 subagent bytes.
  EXPECT_EQ(stamp_of(path), "1700000000:5120:2:1000");
  // A transcript with no subagents folder gives a count of 0 and a size of 0.
  EXPECT_EQ(_subagent_stamp(home.projects() + "/p/other.jsonl"), "0:0");
}

TEST(SummaryTest, Title) {
  std::string long_title(200, 't');
  std::string long_line(130, 'p');
  // Traced: a non-empty aiTitle is kept whole, all 200 characters; an empty or missing one falls
  // back to the first line of firstPrompt, cut from 130 to 120 characters; an empty first line or
  // no prompt gives "(empty session)".
  struct Case {
    Json ai_title, first_prompt;
    std::string expected;
  } cases[] = {
      {Json(long_title), Json("ignored"), long_title},
      {Json(""), Json("line one\nline two"), "line one"},
      {Json(), Json(long_line + "\nmore"), std::string(120, 'p')},
      {Json(), Json("\nstarts with a line feed"), "(empty session)"},
      {Json(), Json(), "(empty session)"},
  };
  for (const Case& c : cases) {
    Json digest(JsonObject{{"aiTitle", c.ai_title}, {"firstPrompt", c.first_prompt}});
    EXPECT_EQ(text_of(summary_of(digest).get("title")), c.expected);
  }
}

TEST(SummaryTest, FieldsInOrder) {
  std::optional<Json> digest = parse_json(
      R"({"id": "s", "path": "/p", "size": 10, "cwd": "/w", "gitBranch": "main", "version": "1",)"
      R"( "started": "T1", "ended": "T2", "aiTitle": null, "firstPrompt": "hi", "lastPrompt": "bye",)"
      R"( "models": ["m"], "sidechain": true, "nMessages": 2, "outputTokens": 30, "tools": {"Write": 4},)"
      R"( "prompts": [], "written": {"/r/a.html": 1, "/r/b.HTML": 1, "/r/c.htm": 1, "/r/d.html": 2},)"
      R"( "edited": {"/r/e.html": 1}, "commits": ["x", "y"], "_stamp": "1:2:0:0"})");
  ASSERT_TRUE(digest);
  // path, version, aiTitle, tools, prompts and _stamp are dropped. nWritten counts the 4 written
  // paths, not their values. htmlReports takes only written paths ending in lowercase .html, so
  // b.HTML, c.htm and the edited e.html are left out. nSubagents is 0 with no such field.
  EXPECT_EQ(to_json_text(summary_of(*digest)),
            R"({"id": "s", "cwd": "/w", "gitBranch": "main", "started": "T1", "ended": "T2",)"
            R"( "title": "hi", "firstPrompt": "hi", "lastPrompt": "bye", "nPrompts": 2,)"
            R"( "outputTokens": 30, "nWritten": 4, "nEdited": 1, "nCommits": 2,)"
            R"( "htmlReports": ["/r/a.html", "/r/d.html"], "models": ["m"], "sidechain": true,)"
            R"( "size": 10, "nSubagents": 0})");
}

}  // namespace
}  // namespace vellumark
