#include "index/digest/pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "api/session_endpoints.h"
#include "common/checksum.h"
#include "index/digest/digest_files.h"
#include "index/digest/session_map.h"
#include "index/digest/stamp.h"
#include "index/transcript/listing.h"
#include "platform/file_times.h"
#include "platform/settings.h"
#include "support/test_home.h"
#include "support/transcript_lines.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

std::string prompt_line(std::string_view text) {
  return testing::prompt_line(text, R"("cwd": "/w", "timestamp": "2025-01-01T00:00:00Z")");
}

void set_mtime(const std::string& path, time_t seconds) {
  utimbuf times{seconds, seconds};
  ::utime(path.c_str(), &times);
}

std::vector<std::string> index_ids() {
  std::vector<std::string> ids;
  for (const Summary& summary : copy_summaries()) ids.emplace_back(text_of(summary_json(*summary).get("id")));
  return ids;
}

std::string summary_field(const std::string& id, const char* key) {
  for (const Summary& summary : copy_summaries()) {
    Json record = summary_json(*summary);
    if (text_of(record.get("id")) == id) return to_json_text(*record.get(key));
  }
  return "<no summary>";
}

class PassTest : public ::testing::Test {
 protected:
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

TEST_F(PassTest, FirstPassStoresDigestsAndSummariesInListingOrder) {
  for (const char* id : {"a", "b", "c"}) home.write_transcript("proj", id, {prompt_line(id)});
  index_all();

  std::vector<std::string> listed;
  for (const std::string& path : list_transcripts(PROJECTS_DIR)) listed.push_back(session_id_of(path));
  EXPECT_EQ(index_ids(), listed);
  EXPECT_EQ(to_json_text(progress_json()), R"({"done": 3, "total": 3, "indexing": false, "initial": false})");

  std::string stored = read_file(digest_path("a"));
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  std::string stamp = stamp_of(home.projects() + "/proj/a.jsonl");
  EXPECT_TRUE(stored.ends_with(", \"nSubagents\": 0, \"_stamp\": \"" + stamp + "\"}")) << stored;
}

TEST_F(PassTest, UnchangedTranscriptsAreNotParsedAgain) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("hello")});
  index_all();
  mark_digest("a", "from the stored digest");
  index_all();
  EXPECT_EQ(summary_field("a", "title"), "\"from the stored digest\"");
}

// Digests written by other parser rules carry the same stamps; the format
// file tells them apart, and a pass writes them all again, once.
TEST_F(PassTest, DigestsOfAnotherFormatAreWrittenAgain) {
  home.write_transcript("proj", "a", {prompt_line("hello")});
  std::string format_file = CACHE_DIR + "/.digest-format";
  for (const char* earlier : {"", "1"}) {
    index_all();
    mark_digest("a", "from the stored digest");
    if (*earlier) {
      write_file(format_file, earlier);
    } else {
      fs::remove(format_file);
    }
    index_all();
    EXPECT_EQ(summary_field("a", "title"), "\"hello\"") << "format '" << earlier << "'";
    EXPECT_TRUE(digests_current());
    mark_digest("a", "from the stored digest");
    index_all();
    EXPECT_EQ(summary_field("a", "title"), "\"from the stored digest\"") << "format '" << earlier << "'";
  }
}

TEST_F(PassTest, ChangesThatMakeAPassParseAgain) {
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
    if (fs::exists(digest_path("a"))) mark_digest("a", "stale");
    change.apply();
    index_all();
    EXPECT_EQ(summary_field("a", "title"), "\"hello\"") << change.what;
    EXPECT_EQ(text_of(parse_json(read_file(digest_path("a")))->get("_stamp")), stamp_of(path))
        << change.what;
  }
}

TEST_F(PassTest, VanishedTranscriptsLeaveTheIndexButKeepTheirDigest) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  std::string gone = home.write_transcript("proj", "b", {prompt_line("b")});
  index_all();
  fs::remove(gone);
  index_all();
  EXPECT_EQ(index_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(fs::exists(digest_path("b")));

  home.write_transcript("proj", "b", {prompt_line("back")});
  index_all();
  EXPECT_EQ(index_ids(), (std::vector<std::string>{"a", "b"}));  // back at the end
}

TEST_F(PassTest, AnUnreadableTranscriptKeepsItsEarlierSummary) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("first")});
  index_all();
  std::string stored = read_file(digest_path("a"));
  fs::remove(path);
  fs::create_directory(path);  // listed, but no longer readable as a file
  index_all();
  EXPECT_EQ(summary_field("a", "title"), "\"first\"");
  EXPECT_EQ(read_file(digest_path("a")), stored);
  EXPECT_EQ(pass_progress().done, 1);
}

TEST_F(PassTest, OneSessionIdInTwoFolders) {
  home.write_transcript("one", "same", {prompt_line("from one")});
  home.write_transcript("two", "same", {prompt_line("from two, longer")});
  index_all();
  EXPECT_EQ(pass_progress().total, 2);
  EXPECT_EQ(pass_progress().done, 2);
  EXPECT_EQ(index_ids(), std::vector<std::string>{"same"});

  bool two_is_later = list_transcripts(PROJECTS_DIR).back().find("/two/") != std::string::npos;
  std::string expected = two_is_later ? "\"from two, longer\"" : "\"from one\"";
  EXPECT_EQ(summary_field("same", "title"), expected);
}

TEST_F(PassTest, MissingProjectsFolderEmptiesTheIndex) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  index_all();
  fs::remove_all(home.projects());
  index_all();
  EXPECT_TRUE(index_ids().empty());
  EXPECT_EQ(to_json_text(progress_json()), R"({"done": 0, "total": 0, "indexing": false, "initial": false})");
}

TEST_F(PassTest, APassThatFindsOneRunningReturnsAtOnce) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  exchange_pass_progress({.indexing = true});
  index_all();
  exchange_pass_progress({});
  EXPECT_FALSE(fs::exists(digest_path("a")));
}

// Every digest file's bytes, by name, and the session list as written.
struct PassResult {
  std::map<std::string, std::string> digests;
  std::string list;
  bool operator==(const PassResult&) const = default;
};

PassResult pass_result() {
  PassResult result;
  for (const auto& entry : fs::directory_iterator(CACHE_DIR)) {
    std::string name = entry.path().filename();
    if (name.ends_with(".json")) result.digests[name] = read_file(entry.path());
  }
  result.list = *summaries_text();
  return result;
}

// Removes the digest files and the summaries file, and empties the session map.
void forget_everything(const TestHome& home) {
  fs::remove_all(home.cache());
  fs::create_directories(home.cache());
  fs::rename(home.projects(), home.path + "/projects-aside");
  index_all();
  fs::rename(home.path + "/projects-aside", home.projects());
}

// A history with sessions of many sizes, subagents, one id in two folders,
// a transcript that cannot be read and one that is not JSON at all.
void write_mixed_history(const TestHome& home) {
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> lines;
    for (int k = 0; k < 1 + (i * 37) % 200; ++k) lines.push_back(prompt_line("p" + std::to_string(i) + "-" + std::to_string(k)));
    home.write_transcript("proj" + std::to_string(i % 3), "s" + std::to_string(i), lines);
  }
  write_file(home.projects() + "/proj0/s3/subagents/agent-1.jsonl", prompt_line("sub") + "\n");
  home.write_transcript("proj1", "s4", {prompt_line("the same id again")});
  home.write_transcript("proj2", "garbage", {"not json", "{\"type\": "});
  fs::create_directories(home.projects() + "/proj2/dir.jsonl");
}

TEST_F(PassTest, OneWorkerAndTwoGiveTheSameResults) {
  write_mixed_history(home);
  fs::copy_file(std::string(FIXTURES_DIR) + "/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl",
                home.projects() + "/proj1/3a7770b4-aba3-46dd-b677-8fc2d71d4e06.jsonl");
  index_all(1);
  PassResult one = pass_result();
  ASSERT_EQ(one.digests.size(), 32u);
  for (unsigned workers : {2u, 3u}) {
    forget_everything(home);
    index_all(workers);
    EXPECT_TRUE(pass_result() == one) << workers << " workers";
    EXPECT_EQ(pass_progress().done, pass_progress().total);
  }
}

// Transcripts that grow, are replaced or vanish while the workers read them:
// the passes end, and the next quiet pass gives the digests and summaries of
// a pass from nothing. (Each change gets a second of its own: a stamp cannot
// tell apart two versions of one size in one second.)
TEST_F(PassTest, TranscriptsThatChangeOrVanishDuringAPass) {
  write_mixed_history(home);
  std::vector<std::string> paths;
  for (const std::string& path : list_transcripts(PROJECTS_DIR)) {
    if (fs::is_regular_file(path)) paths.push_back(path);
  }
  std::atomic<bool> passing{true};
  std::thread changer([&] {
    for (int round = 0; passing; ++round) {
      const std::string& path = paths[round % paths.size()];
      if (round % 3 == 0) {
        fs::remove(path);
        write_file(path, prompt_line("back") + "\n");
      } else {
        write_file(path, read_file(path) + prompt_line("grown") + "\n");
      }
      set_mtime(path, 1000000000 + round);
    }
  });
  for (int pass = 0; pass < 5; ++pass) index_all(2);
  passing = false;
  changer.join();
  EXPECT_FALSE(pass_running());

  // Sessions that vanished and came back went to the end of the session
  // map, so the summaries are compared by id.
  auto by_id = [] {
    std::map<std::string, std::string> summaries;
    for (const Summary& summary : copy_summaries()) {
      summaries[std::string(text_of(summary_json(*summary).get("id")))] = std::string(summary->text);
    }
    return summaries;
  };
  index_all(2);
  PassResult after_changes = pass_result();
  std::map<std::string, std::string> summaries = by_id();
  forget_everything(home);
  index_all(2);
  EXPECT_TRUE(by_id() == summaries);
  EXPECT_TRUE(pass_result().digests == after_changes.digests);
}

TEST_F(PassTest, TheSummariesFileOnlySavesTime) {
  for (const char* id : {"a", "b", "c"}) home.write_transcript("proj", id, {prompt_line(id)});
  index_all();
  PassResult fresh = pass_result();
  std::string summaries = home.cache() + "/.summaries";
  std::string kept = read_file(summaries);
  ASSERT_NE(kept.find("\"title\": \"b\""), std::string::npos);

  // An entry that still agrees with its transcript and digest file is taken
  // as it is: that is what spares the pass reading the digest file.
  auto tampered = [&](std::string text) {
    for (size_t at; (at = text.find("\"title\": \"")) != std::string::npos;) text.replace(at, 10, "\"title\":  \"X");
    return text;
  };
  auto signed_again = [](std::string text) {
    size_t lines = text.find('\n') + 1, sum = text.find("\"checksum\": \"") + 13;
    return text.replace(sum, 16, checksum_text(std::string_view(text).substr(lines)));
  };
  write_file(summaries, signed_again(tampered(kept)));
  index_all();
  EXPECT_NE(pass_result().list, fresh.list);

  struct Case {
    const char* what;
    std::function<void()> apply;
  } cases[] = {
      {"missing", [&] { fs::remove(summaries); }},
      {"of another version", [&] {
         std::string text = signed_again(tampered(kept));
         write_file(summaries, text.replace(text.find("\"version\": "), 12, "\"version\": 0"));
       }},
      {"damaged", [&] { write_file(summaries, kept.substr(0, kept.size() / 2) + "\xff\n{\"id\"\n"); }},
      {"changed by another hand", [&] { write_file(summaries, tampered(kept)); }},
      {"cut short by a line", [&] {
         std::string text = signed_again(tampered(kept));
         write_file(summaries, text.substr(0, text.rfind('\n')));
       }},
      {"emptied", [&] { write_file(summaries, ""); }},
      {"stale: digest files rewritten", [&] {
         write_file(summaries, signed_again(tampered(kept)));
         for (const char* id : {"a", "b", "c"}) write_file(digest_path(id), fresh.digests[std::string(id) + ".json"]);
       }},
      {"stale: a transcript changed", [&] {
         write_file(summaries, signed_again(tampered(kept)));
         for (const char* id : {"a", "b", "c"}) set_mtime(home.projects() + "/proj/" + id + ".jsonl", 1000000000);
       }},
  };
  for (const Case& c : cases) {
    forget_everything(home);
    index_all();
    kept = read_file(summaries);
    c.apply();
    index_all();
    PassResult result = pass_result();
    EXPECT_EQ(result.list, pass_result().list) << c.what;
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(summary_field(id, "title"), "\"" + std::string(id) + "\"") << c.what;
    EXPECT_EQ(read_file(summaries).find("X"), std::string::npos) << c.what;  // written anew
  }
}

// A FIFO named like a transcript blocked the pass in open() for good, and a
// link to /dev/zero never ended; both are skipped, and counted in done.
TEST_F(PassTest, FilesThatAreNotRegularAreSkipped) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  ASSERT_EQ(::mkfifo((home.projects() + "/proj/fifo.jsonl").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", home.projects() + "/proj/zero.jsonl");
  fs::create_directories(home.projects() + "/proj/a/subagents");
  ASSERT_EQ(::mkfifo((home.projects() + "/proj/a/subagents/agent-fifo.jsonl").c_str(), 0644), 0);

  std::future<void> pass = std::async(std::launch::async, [] { index_all(); });
  if (pass.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the pass did not end";
    std::_Exit(1);  // the pass thread cannot be stopped
  }
  EXPECT_EQ(index_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(to_json_text(progress_json()), R"({"done": 3, "total": 3, "indexing": false, "initial": false})");
}

// With a cache that cannot be written, every listed session still opens, and
// an unchanged transcript is not parsed again on every pass.
TEST_F(PassTest, SessionsOpenWhenTheCacheCannotBeWritten) {
  std::string path = home.write_transcript("proj", "a", {prompt_line("first")});
  write_file(home.path + "/not-a-folder", "");
  CACHE_DIR = home.path + "/not-a-folder/cache";  // no write can succeed, whoever runs the test
  index_all();
  ASSERT_EQ(index_ids(), std::vector<std::string>{"a"});
  Reply reply = get_session("/api/session/a");
  EXPECT_EQ(reply.code, 200);
  std::optional<Json> digest = parse_json(reply.body);
  ASSERT_TRUE(digest);
  EXPECT_EQ(text_of(digest->get("firstPrompt")), "first");
  EXPECT_EQ(text_of(digest->get("_stamp")), stamp_of(path));

  // Same size, same second: the stamp is unchanged, so the pass keeps what
  // it parsed before rather than parsing again.
  struct stat before;
  ::stat(path.c_str(), &before);
  write_file(path, prompt_line("other") + "\n");
  set_mtime(path, modified_time(before).tv_sec);
  index_all();
  EXPECT_EQ(summary_field("a", "title"), "\"first\"");
  EXPECT_EQ(get_session("/api/session/missing").code, 404);
}

// A write killed half-way leaves ".<id>.json.<pid>.<n>.tmp"; a pass removes
// those of processes that no longer run.
TEST_F(PassTest, APassRemovesStaleTemporaryFiles) {
  home.write_transcript("proj", "a", {prompt_line("a")});
  pid_t ended = ::fork();
  if (ended == 0) std::_Exit(0);
  ::waitpid(ended, nullptr, 0);
  std::string stale = home.cache() + "/.a.json." + std::to_string(ended) + ".0.tmp";
  std::string live = home.cache() + "/.b.json.1.0.tmp";  // pid 1 always runs
  std::string other = home.cache() + "/.notes.tmp";
  for (const std::string& file : {stale, live, other}) write_file(file, "");
  index_all();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

// Misses are parsed and published newest first, so that a first start
// lists the newest sessions soonest; once the pass is over the map is in
// listing order all the same, new sessions after those it held, whatever
// order the workers finished in.
TEST_F(PassTest, NewestFirstPublicationEndsInListingOrder) {
  home.write_transcript("kept", "k", {prompt_line("k")});
  index_all();
  for (int i = 0; i < 6; ++i) home.write_transcript("proj", "s" + std::to_string(i), {prompt_line("s")});
  std::vector<std::string> expected = {"k"};
  std::vector<std::string> listed = [&] {
    std::vector<std::string> paths;
    for (ListedTranscript& t : list_folder_transcripts(home.projects() + "/proj")) paths.push_back(t.path);
    return paths;
  }();
  // The later in the listing, the newer: parsed in the reverse order.
  for (size_t i = 0; i < listed.size(); ++i) {
    set_mtime(listed[i], 1700000000 + static_cast<time_t>(i));
    expected.push_back(session_id_of(listed[i]));
  }
  index_all(1);
  EXPECT_EQ(index_ids(), expected);
}

TEST(StampTest, Format) {
  TestHome home;
  std::string path = home.write_transcript("p", "s", {std::string(5119, 'x')});  // 5120 bytes
  write_file(home.projects() + "/p/s/subagents/a.jsonl", std::string(300, 'y'));
  write_file(home.projects() + "/p/s/subagents/b.jsonl", std::string(700, 'y'));
  timespec times[2] = {{1700000000, 700000000}, {1700000000, 700000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  EXPECT_EQ(stamp_of(path), "1700000000:5120:2:1000");
  EXPECT_EQ(subagent_stamp(home.projects() + "/p/other.jsonl"), "0:0");
}

TEST(SummaryTest, Title) {
  std::string long_title(200, 't');
  std::string long_line(130, 'p');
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
  EXPECT_EQ(to_json_text(summary_of(*digest)),
            R"({"id": "s", "cwd": "/w", "gitBranch": "main", "started": "T1", "ended": "T2",)"
            R"( "title": "hi", "firstPrompt": "hi", "lastPrompt": "bye", "nPrompts": 2,)"
            R"( "outputTokens": 30, "nWritten": 4, "nEdited": 1, "nCommits": 2,)"
            R"( "htmlReports": ["/r/a.html", "/r/d.html"], "models": ["m"], "sidechain": true,)"
            R"( "size": 10, "nSubagents": 0})");
}

}  // namespace
}  // namespace vellumark
