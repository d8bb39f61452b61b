/*
 * Checks live_status, which builds one map from session id to status, kind and name. It reads two
 * sources: the JSON registry files in LIVE_DIR and the JSON array a fake claude tool prints when
 * run. Each test works in a temporary home, and CLAUDE_BIN can point at a missing path so that
 * only the registry is read. Registry entries come first and win; the listing only adds ids the
 * registry lacks. Bad files and bad output are skipped instead of failing the call.
 */
#include "index/live/live_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "support/test_home.h"
#include "support/world_guard.h"

namespace vellumark {
namespace {

namespace fs = std::filesystem;
using testing::TestHome;
using testing::WorldGuard;
using testing::write_file;

using Files = std::vector<std::pair<std::string, std::string>>;

// A temporary HOME with the fake `claude` as CLAUDE_BIN.
class LiveStatusTest : public ::testing::Test {
 protected:
  // home is declared first so it outlives world, which is built from it.
  TestHome home;
  WorldGuard world{home};

  // Each test starts with the fake tool in place; a test that wants the registry alone points
  // CLAUDE_BIN elsewhere.
  void SetUp() override { home.install_fake_claude(); }

  // Registry files by name; a name with a "/" lies in a subfolder.
  void write_registry(const Files& files) const {
    for (const auto& [name, content] : files) write_file(LIVE_DIR + "/" + name, content);
  }

  static std::string live() { return to_json_text(live_status()); }
};

TEST_F(LiveStatusTest, NothingRunningGivesAnEmptyMap) {
  // With no tool at the path and no registry, the map is empty.
  CLAUDE_BIN = home.path + "/nowhere/claude";
  EXPECT_EQ(live(), "{}");
}

TEST_F(LiveStatusTest, RegistryFiles) {
  CLAUDE_BIN = home.path + "/nowhere/claude";
  // Traced: only non-hidden files ending in .json directly in LIVE_DIR are read; each must hold a
  // JSON object with a text sessionId, even an empty one; status, kind and name are copied in any
  // type, null or empty included, and default to "live", "interactive" and null only when missing;
  // invalid UTF-8 turns into U+FFFD.
  struct Case {
    const char* what;
    Files files;
    const char* expected;
  } cases[] = {
      {"an id alone takes the defaults",
       {{"1.json", R"({"sessionId": "s1"})"}},
       R"({"s1": {"status": "live", "kind": "interactive", "name": null}})"},
      {"present keys are copied as they are, null and empty included; others ignored",
       {{"1.json", R"({"pid": 7, "sessionId": "s1", "status": null, "kind": "", "name": "job"})"}},
       R"({"s1": {"status": null, "kind": "", "name": "job"}})"},
      {"values of any type are copied",
       {{"1.json", R"({"sessionId": "s1", "status": 3, "kind": {"a": [1.5]}, "name": false})"}},
       R"({"s1": {"status": 3, "kind": {"a": [1.5]}, "name": false}})"},
      {"the empty id is an id", {{"1.json", R"({"sessionId": ""})"}},
       R"({"": {"status": "live", "kind": "interactive", "name": null}})"},
      {"invalid UTF-8 is repaired", {{"1.json", "{\"sessionId\": \"s\xff\", \"name\": \"\xe2\x82\"}"}},
       R"({"s\ufffd": {"status": "live", "kind": "interactive", "name": "\ufffd"}})"},
      {"no sessionId", {{"1.json", R"({"status": "live"})"}}, "{}"},
      {"sessionId is no text", {{"1.json", R"({"sessionId": 5})"}}, "{}"},
      {"not valid JSON (caught mid-write)", {{"1.json", R"({"sessionId": "s1", "sta)"}}, "{}"},
      {"valid JSON but no object", {{"1.json", R"([{"sessionId": "s1"}])"}}, "{}"},
      {"an empty file", {{"1.json", ""}}, "{}"},
      {"a hidden file", {{".1.json", R"({"sessionId": "s1"})"}}, "{}"},
      {"another extension", {{"1.json.bak", R"({"sessionId": "s1"})"}, {"1.txt", R"({"sessionId": "s2"})"}},
       "{}"},
      {"a folder named *.json, and what lies in it",
       {{"d.json/1.json", R"({"sessionId": "s1"})"}}, "{}"},
      {"a bad file does not stop the others",
       {{"1.json", "{"}, {"2.json", R"({"sessionId": "s2"})"}, {"3.json", "[]"}},
       R"({"s2": {"status": "live", "kind": "interactive", "name": null}})"},
  };
  for (const Case& c : cases) {
    // The folder is cleared before each case so no file from an earlier case is read.
    fs::remove_all(LIVE_DIR);
    write_registry(c.files);
    EXPECT_EQ(live(), c.expected) << c.what;
  }
}

TEST_F(LiveStatusTest, MissingRegistryFolderGivesListingOnly) {
  home.set_fake("agents.stdout", R"([{"sessionId": "a", "state": "idle"}])");
  EXPECT_FALSE(fs::exists(LIVE_DIR));
  // With no registry the listing's state becomes status, and kind and name default to null, not to
  // the registry's defaults.
  EXPECT_EQ(live(), R"({"a": {"status": "idle", "kind": null, "name": null}})");
}

// Two files for one id: the later in the directory's own order gives the
// entry, at the place where the id was first added.
TEST_F(LiveStatusTest, LaterRegistryFileReplacesEarlierInPlace) {
  // No tool runs, so the order comes from the registry alone.
  CLAUDE_BIN = home.path + "/nowhere/claude";
  write_registry({{"x.json", R"({"sessionId": "twice", "name": "x"})"},
                  {"y.json", R"({"sessionId": "once"})"},
                  {"z.json", R"({"sessionId": "twice", "name": "z"})"}});
  std::vector<std::string> ids;  // in the order first met
  std::string twice_name;        // from the file met last
  // The directory's order is not fixed, so the expected map is worked out by walking it the same
  // way: ids in the order first met, and the name of twice from the last file met.
  for (const auto& entry : fs::directory_iterator(LIVE_DIR)) {
    std::string stem = entry.path().stem();
    std::string id = stem == "y" ? "once" : "twice";
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    if (id == "twice") twice_name = stem;
  }
  std::string twice = R"("twice": {"status": "live", "kind": "interactive", "name": ")" + twice_name + "\"}";
  std::string once = R"("once": {"status": "live", "kind": "interactive", "name": null})";
  EXPECT_EQ(live(), "{" + (ids[0] == "once" ? once + ", " + twice : twice + ", " + once) + "}");
}

TEST_F(LiveStatusTest, AgentsListing) {
  // Traced: a non-empty state wins over status, else status is copied as found (state 0 is empty,
  // so {"x": 1} is kept); the first element for an id wins; the empty id, which the registry
  // accepts, is passed over here; white space around the array is allowed, but other text before
  // or after it drops the whole listing.
  struct Case {
    const char* what;
    const char* registry;  // one registry file, or none
    std::string out;       // the listing's standard output
    const char* exit_status;
    const char* expected;
  } cases[] = {
      {"the registry wins; the listing adds the sessions it alone names, after the registry's",
       R"({"sessionId": "r", "status": "waiting"})",
       R"([{"sessionId": "l", "state": "idle", "kind": "background", "name": "job", "pid": 1},
           {"sessionId": "r", "state": "busy", "kind": "bg", "name": "x"}])",
       "0",
       R"({"r": {"status": "waiting", "kind": "interactive", "name": null}, )"
       R"("l": {"status": "idle", "kind": "background", "name": "job"}})"},
      {"state wins when non-empty; else status as found",
       nullptr,
       R"([{"sessionId": "a", "state": "", "status": "running"},
           {"sessionId": "b", "state": null, "status": ""},
           {"sessionId": "c", "state": 0, "status": {"x": 1}},
           {"sessionId": "d", "status": "s", "state": "up"},
           {"sessionId": "e"}])",
       "0",
       R"({"a": {"status": "running", "kind": null, "name": null}, )"
       R"("b": {"status": "", "kind": null, "name": null}, )"
       R"("c": {"status": {"x": 1}, "kind": null, "name": null}, )"
       R"("d": {"status": "up", "kind": null, "name": null}, )"
       R"("e": {"status": null, "kind": null, "name": null}})"},
      {"the first element for an id wins; elements without a usable id or no objects are passed over",
       nullptr,
       R"([{"state": "x"}, {"sessionId": ""}, {"sessionId": null}, {"sessionId": 5},
           3, "a", null, [{"sessionId": "nested"}],
           {"sessionId": "a", "state": "first"}, {"sessionId": "a", "state": "second", "kind": "k"}])",
       "0",
       R"({"a": {"status": "first", "kind": null, "name": null}})"},
      {"a failing run's array is used like any other", nullptr,
       R"([{"sessionId": "a", "name": "n"}])", "3",
       R"({"a": {"status": null, "kind": null, "name": "n"}})"},
      {"white space around the array, CR LF line ends", nullptr,
       "\r\n  [{\"sessionId\":\r\n\"a\"}]\r\n", "0",
       R"({"a": {"status": null, "kind": null, "name": null}})"},
      {"invalid UTF-8 is repaired", nullptr, "[{\"sessionId\": \"a\xc3\", \"kind\": \"\xff\"}]", "0",
       R"({"a\ufffd": {"status": null, "kind": "\ufffd", "name": null}})"},
      {"text after the array", R"({"sessionId": "r"})", R"([{"sessionId": "a"}] done)", "0",
       R"({"r": {"status": "live", "kind": "interactive", "name": null}})"},
      {"text before the array", nullptr, R"(agents: [{"sessionId": "a"}])", "0", "{}"},
      {"no array", nullptr, R"({"sessionId": "a"})", "0", "{}"},
      {"empty output", R"({"sessionId": "r"})", "", "0",
       R"({"r": {"status": "live", "kind": "interactive", "name": null}})"},
  };
  for (const Case& c : cases) {
    fs::remove_all(LIVE_DIR);
    // Cases with no registry file test the listing alone.
    if (c.registry) write_registry({{"r.json", c.registry}});
    home.set_fake("agents.stdout", c.out);
    // Standard error text and a non-zero exit status never change the result.
    home.set_fake("agents.stderr", "warning: ignored");
    home.set_fake("agents.exit", c.exit_status);
    EXPECT_EQ(live(), c.expected) << c.what;
  }
}

// A tool that is missing or cannot be run leaves the registry's entries.
TEST_F(LiveStatusTest, ToolThatCannotRunAddsNothing) {
  write_registry({{"r.json", R"({"sessionId": "r"})"}});
  const std::string registry_only = R"({"r": {"status": "live", "kind": "interactive", "name": null}})";

  CLAUDE_BIN = home.path + "/nowhere/claude";
  EXPECT_EQ(live(), registry_only);

  // The script would print a valid listing if it could run.
  CLAUDE_BIN = home.path + "/claude-not-executable";
  write_file(CLAUDE_BIN, "#!/bin/sh\necho '[{\"sessionId\": \"a\"}]'\n");
  // Without execute permission the run fails, and only the registry's entry remains.
  fs::permissions(CLAUDE_BIN, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(live(), registry_only);
}

}  // namespace
}  // namespace vellumark
