// POST /api/resume, /api/reveal, /api/open, /api/reindex and /api/quit, end
// to end against the real executable, with fake desktop programs (and a fake
// `claude`) on its search path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/fake_desktop.h"
#include "support/server_process.h"
#include "support/server_suite.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const char* kOk = R"({"ok": true})";
const char* kCommandOk = R"({"ok": true, "err": ""})";

// A server whose desktop is made of fakes: the terminal emulator is
// $TERMINAL, a fake that runs what it is given, and the user's shell is a
// fake that only records that it was started.
class ActionsTest : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    make_home();
    bin_ = new std::string(home_->path + "/bin");
    install_fake_programs(*bin_, {"my-terminal", "user-shell", "gdbus", "xdg-open"});
    install_fake_claude_on_path(*bin_);
    start_server({"PATH=" + *bin_, "TERMINAL=my-terminal", "SHELL=" + *bin_ + "/user-shell"});
  }
  static void TearDownTestSuite() {
    ServerSuite::TearDownTestSuite();
    delete bin_;
  }
  void SetUp() override {
    std::filesystem::remove_all(home_->path + "/.fake-desktop");
    std::filesystem::remove_all(home_->path + "/.fake-claude");
  }

  static std::vector<RecordedCall> desktop_calls() {
    return recorded_calls(home_->path + "/.fake-desktop/calls");
  }
  // The fake claude's resume calls (the server may run it for other reasons).
  static std::vector<RecordedCall> resume_calls() {
    std::vector<RecordedCall> resumes;
    for (RecordedCall& call : recorded_calls(home_->path + "/.fake-claude/calls")) {
      if (!call.args.empty() && call.args[0] == "--resume") resumes.push_back(std::move(call));
    }
    return resumes;
  }

  static std::string* bin_;
};
std::string* ActionsTest::bin_ = nullptr;

TEST_F(ActionsTest, ResumeRunsClaudeInANewTerminalWindow) {
  const std::string odd = home_->path + "/it's \"odd\" \\ $HOME";
  const std::string odd_id = "a'b \"c\" \\ $PATH";
  std::filesystem::create_directories(odd);
  struct Case {
    std::string body, cwd;
    Args claude_args;
  } cases[] = {
      {R"({"id": "abc"})", home_->path, {"--resume", "abc"}},
      {R"({"id": "abc", "cwd": null, "fork": false})", home_->path, {"--resume", "abc"}},
      {R"({"id": "abc", "cwd": "", "fork": 0})", home_->path, {"--resume", "abc"}},
      {R"({"id": "abc", "fork": ""})", home_->path, {"--resume", "abc"}},
      {R"({"id": "abc", "fork": true})", home_->path, {"--resume", "abc", "--fork-session"}},
      {R"({"id": "abc", "fork": "yes"})", home_->path, {"--resume", "abc", "--fork-session"}},
      {to_json_text(Json(JsonObject{{"id", Json(odd_id)}, {"cwd", Json(odd)}, {"fork", Json(1)}})),
       odd, {"--resume", odd_id, "--fork-session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SetUp();
    HttpReply reply = http_post("/api/resume", c.body);
    EXPECT_EQ(reply.body, kCommandOk);

    std::vector<RecordedCall> claude = resume_calls();
    ASSERT_EQ(claude.size(), 1u);
    EXPECT_EQ(claude[0].args, c.claude_args);
    EXPECT_EQ(claude[0].cwd, c.cwd);
    // Once the tool ends, the window stays open on the user's shell.
    std::vector<RecordedCall> desktop = desktop_calls();
    ASSERT_EQ(desktop.size(), 2u);
    EXPECT_EQ(desktop[0].name, "my-terminal");
    EXPECT_EQ(desktop[1].name, "user-shell");
    EXPECT_EQ(desktop[1].cwd, c.cwd);
  }
}

// The line the page copies is the one Resume runs, HOME standing in for a
// session without a folder; asking for it starts nothing.
TEST_F(ActionsTest, ResumeCommandIsTheLineResumeRuns) {
  for (bool quoted : {false, true}) {
    SetUp();
    std::string folder = home_->path + "/it's";
    std::filesystem::create_directories(folder);
    std::string body = quoted ? to_json_text(Json(JsonObject{{"id", Json("a'b")}, {"cwd", Json(folder)}, {"fork", Json(true)}}))
                              : R"({"id": "abc", "cwd": null, "fork": false})";
    SCOPED_TRACE(body);
    std::optional<Json> reply = parse_json(http_post("/api/resume-command", body).body);
    ASSERT_TRUE(reply);
    std::string command(text_of(reply->get("command")));
    EXPECT_TRUE(desktop_calls().empty());

    ASSERT_EQ(http_post("/api/resume", body).body, kCommandOk);
    std::vector<RecordedCall> desktop = desktop_calls();
    ASSERT_FALSE(desktop.empty());
    bool ran = std::any_of(desktop[0].args.begin(), desktop[0].args.end(),
                           [&](const std::string& arg) { return arg.find(command) != std::string::npos; });
    EXPECT_TRUE(ran) << command;
  }
  EXPECT_EQ(to_json_text(*parse_json(http_post("/api/resume-command", R"({"id": "abc"})").body)),
            R"({"command": "cd ')" + home_->path + R"(' && claude --resume 'abc'"})");
}

// Asking for the line of a body that names no session, or names it wrongly,
// is answered in the error form rather than left without a reply.
TEST_F(ActionsTest, ResumeCommandOfAWrongBodyIs400) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", R"({"error": "id is not text"})"},
      {R"({"id": 7})", R"({"error": "id is not text"})"},
      {R"({"id": "abc", "cwd": ["/tmp"]})", R"({"error": "cwd is not text"})"},
      {"[]", R"({"error": "request body is not an object"})"},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_post("/api/resume-command", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.error) << c.body;
  }
  EXPECT_TRUE(desktop_calls().empty());
}

// A window that cannot enter the folder would only show the shell's
// complaint, so the folder is checked first and named in the reply.
TEST_F(ActionsTest, ResumeInAMissingFolderSaysSo) {
  HttpReply reply = http_post("/api/resume", R"({"id": "abc", "cwd": "/no/such/folder"})");
  EXPECT_EQ(reply.body, R"({"ok": false, "err": "The session's folder /no/such/folder no longer exists"})");
  EXPECT_TRUE(resume_calls().empty());
  EXPECT_TRUE(desktop_calls().empty());
}

TEST_F(ActionsTest, RevealOfAMissingFileSaysSo) {
  HttpReply reply = http_post("/api/reveal", R"({"path": "/no/such/file.txt"})");
  EXPECT_EQ(reply.body, R"({"ok": false, "err": "The file /no/such/file.txt no longer exists"})");
  EXPECT_TRUE(desktop_calls().empty());
}

TEST_F(ActionsTest, CommandFailuresAreReplies) {
  make_fake_fail(*home_, "my-terminal", 1, "my-terminal: cannot open display\n");
  make_fake_fail(*home_, "xdg-open", 4, "xdg-open: no method available for opening '/x'\n");
  EXPECT_EQ(http_post("/api/resume", R"({"id": "abc"})").body,
            R"({"ok": false, "err": "my-terminal: cannot open display"})");
  EXPECT_EQ(http_post("/api/open", R"({"path": "/x"})").body,
            R"({"ok": false, "err": "xdg-open: no method available for opening '/x'"})");
}

TEST_F(ActionsTest, RevealAndOpen) {
  const std::string file = home_->path + "/a b.txt";
  write_file(file, "x");
  const std::string body = to_json_text(Json(JsonObject{{"path", Json(file)}}));
  EXPECT_EQ(http_post("/api/reveal", body).body, kCommandOk);
  EXPECT_EQ(http_post("/api/open", body).body, kCommandOk);
  EXPECT_EQ(http_post("/api/open", "{}").body, kCommandOk);
  std::vector<RecordedCall> made = desktop_calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].name, "gdbus");
  EXPECT_EQ(made[0].args.at(made[0].args.size() - 2), "['file://" + home_->path + "/a%20b.txt']");
  EXPECT_EQ(made[1].name, "xdg-open");
  EXPECT_EQ(made[1].args, Args{file});
  EXPECT_EQ(made[2].args, Args{""});  // no path: an empty one, and xdg-open says how it went
}

// Cut at a NUL, a path would name another file (an empty one, the
// server's working folder): such a request names nothing and runs nothing.
TEST_F(ActionsTest, ATextHoldingNulNamesNothing) {
  for (auto [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/reveal", R"({"path": "\u0000"})"},
           {"/api/open", R"({"path": "/tmp/a\u0000b"})"},
           {"/api/resume", R"({"id": "abc\u0000", "cwd": "/tmp"})"},
           {"/api/resume", R"({"id": "abc", "cwd": "/tmp\u0000/x"})"},
       }) {
    SCOPED_TRACE(route + " " + body);
    HttpReply reply = http_post(route, body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error": "not found"})");
  }
  EXPECT_TRUE(desktop_calls().empty());
  EXPECT_TRUE(resume_calls().empty());
}

TEST_F(ActionsTest, RevealWithoutAFileManagerOpensTheFolder) {
  make_fake_fail(*home_, "gdbus", 1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n");
  write_file(home_->path + "/a b.txt", "x");
  EXPECT_EQ(http_post("/api/reveal", to_json_text(Json(JsonObject{{"path", Json(home_->path + "/a b.txt")}}))).body,
            kCommandOk);
  std::vector<RecordedCall> made = desktop_calls();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].name, "xdg-open");
  EXPECT_EQ(made[1].args, Args{home_->path});
}

// A command that cannot be started at all is a reply too, not a dropped
// connection, so the page can say why.
TEST_F(ActionsTest, CommandNotFound) {
  std::filesystem::rename(*bin_ + "/xdg-open", *bin_ + "/xdg-open.away");
  HttpReply reply = http_post("/api/open", R"({"path": "/x"})");
  std::filesystem::rename(*bin_ + "/xdg-open.away", *bin_ + "/xdg-open");
  EXPECT_EQ(reply.body, R"({"ok": false, "err": "xdg-open not found"})");
}

TEST_F(ActionsTest, BodiesThatServeNoCommand) {
  for (const char* route : {"/api/resume", "/api/reveal", "/api/open", "/api/reindex", "/api/quit"}) {
    SCOPED_TRACE(route);
    HttpReply reply = http_post(route, R"({"id": "abc", "path": "/x")");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error": "bad json"})");
  }
  // Valid JSON that the command cannot take ends the connection without a reply.
  for (auto [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/resume", R"(["abc"])"},
           {"/api/resume", R"({"cwd": "/tmp"})"},
           {"/api/resume", R"({"id": null})"},
           {"/api/resume", R"({"id": "abc", "cwd": 5})"},
           {"/api/reveal", R"("/x")"},
           {"/api/open", R"({"path": 5})"},
           {"/api/open", R"({"path": null})"},
       }) {
    SCOPED_TRACE(route + " " + body);
    EXPECT_EQ(http_post(route, body).status, 0);
  }
  EXPECT_TRUE(desktop_calls().empty());
  // A quit that was refused leaves the server running.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(http_get("/api/status").status, 200);
}

// A transcript that holds a pass at it until the test lets it go: the
// server runs with hold_open preloaded (held_server_env), which makes an open
// of the transcript wait while "<path>.hold" exists.
struct HeldTranscript {
  std::string path;

  explicit HeldTranscript(const TestHome& home) : path(home.projects() + "/held/held.jsonl") {
    std::filesystem::create_directories(home.projects() + "/held");
    std::ofstream(path + ".hold").put('\n');
    std::ofstream(path) << R"({"type": "user", "message": {"content": "hi"}})" "\n";
  }
  void release() const { std::filesystem::remove(path + ".hold"); }
};

std::vector<std::string> held_server_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" HOLD_OPEN_LIB,
          std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

bool wait_for_status(const std::string& part, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http_get("/api/status").body.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Reindex, StartsAPassUnlessOneRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The held transcript needs a library preloaded before the sanitizer's
  // own runtime, which the sanitizers do not allow; the release build runs it.
  GTEST_SKIP() << "needs hold_open preloaded, which a sanitizer build refuses";
#endif
  TestHome home;
  home.write_transcript("proj", "s1", {R"({"type": "user", "message": {"content": "hi"}})"});
  ServerProcess server(home.path, {}, held_server_env());
  ASSERT_TRUE(server.wait_until_indexed());

  // The reply never waits for the pass; should it, the held transcript is
  // let go so that the test can end.
  HeldTranscript held(home);
  auto reindex = [&held](const char* body) {
    auto reply = std::async(std::launch::async, [body] { return http_post("/api/reindex", body); });
    bool answered = reply.wait_for(30s) == std::future_status::ready;
    if (!answered) held.release();
    EXPECT_TRUE(answered) << "the reply waited for the pass";
    return reply.get().body;
  };

  // With no pass running, a reindex starts one (well before the refresher
  // would); the new transcript holds it.
  EXPECT_EQ(reindex(""), kOk);
  ASSERT_TRUE(wait_for_status(R"("total": 2, "indexing": true)", 20s));

  // During the pass a reindex answers at once and starts no other pass.
  for (const char* body : {"", "{}", "[1, 2]", "null"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(reindex(body), kOk);
  }
  held.release();
  EXPECT_TRUE(server.wait_until_indexed());
  EXPECT_TRUE(wait_for_status(R"("done": 2, "total": 2, "indexing": false)"));
}

TEST(Quit, RepliesThenEndsAndFreesThePort) {
  TestHome home;
  ServerProcess server(home.path);
  ASSERT_TRUE(server.wait_until_serving());

  HttpReply reply = http_post("/api/quit", "[]");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.headers["content-length"], "12");
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(server.wait_for_exit(20), 0);

  int fd = hold_port(true);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
}  // namespace vellumark::testing
