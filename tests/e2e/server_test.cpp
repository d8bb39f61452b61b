// The request frame, end to end against the real executable.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/json.h"
#include "platform/sockets.h"
#include "support/server_process.h"
#include "support/server_suite.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

// One home and one server serve the whole suite; the transcript is written before the server
// starts, so it is there at launch.
class ServerTest : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    make_home();
    home_->write_transcript("proj", "s1", {R"({"type": "user", "message": {"content": "hi"}})"});
    start_server();
  }
};

// Exact bodies for an unknown route and for a body that is not JSON.
const char* kNotFound = R"({"error": "not found"})";
const char* kBadJson = R"({"error": "bad json"})";

TEST_F(ServerTest, BannerLine) {
  // Standard output must hold this single banner line and nothing else.
  EXPECT_EQ(server_->output(), "Vellumark \xE2\x86\x92 http://127.0.0.1:4747\n");
}

TEST_F(ServerTest, ThePage) {
  // The expected page is static/index.html beside the executable, found by cutting VELLUMARK_EXE
  // at its last slash.
  std::string page = read_file(std::string(VELLUMARK_EXE).substr(0, std::string(VELLUMARK_EXE).rfind('/')) +
                               "/static/index.html");
  // The root, the page's path, a query and a fragment all serve the same bytes with a header
  // forbidding framing.
  for (const char* target : {"/", "/index.html", "/index.html?v=2", "/#top"}) {
    HttpReply reply = http_get(target);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK") << target;
    EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers["content-length"], std::to_string(page.size()));
    EXPECT_EQ(reply.headers["content-security-policy"], "frame-ancestors 'none'");
    EXPECT_EQ(reply.body, page);
  }
}

// The lists go out in parts (the summaries are shared between replies); the
// length still counts every part.
TEST_F(ServerTest, RepliesCarryExactlyTheirHeaders) {
  for (const char* target : {"/api/status", "/api/sessions", "/api/summaries", "/api/summaries?first=1"}) {
    HttpReply reply = http_get(target);
    // The head runs through the blank line and must be exactly these lines in this order, the
    // length equal to the whole body.
    std::string head = reply.raw.substr(0, reply.raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(head, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply.body.size()) + "\r\n\r\n")
        << target;
    EXPECT_TRUE(parse_json(reply.body)) << target << ": " << reply.body;
  }
}

TEST_F(ServerTest, PathsAreComparedExactly) {
  // No static prefix, trailing slash, case change or percent-encoded letter (%73) reaches a route.
  for (const char* target : {"/static/index.html", "/api/sessions/", "/API/status", "/api/status/",
                             "/api/%73tatus", "/nothing"}) {
    HttpReply reply = http_get(target);
    EXPECT_EQ(reply.status_line, "HTTP/1.0 404 Not Found") << target;
    EXPECT_EQ(reply.body, kNotFound) << target;
  }
  // The query and fragment are dropped before matching, and an absolute-form target is reduced to
  // its path.
  EXPECT_EQ(http_get("/api/status?x=1#frag").status, 200);
  EXPECT_EQ(http_get("http://127.0.0.1:4747/api/status?x").status, 200);
}

TEST_F(ServerTest, PostBodyRule) {
  // A POST body, extra headers, and the status and body expected.
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reply;
  } cases[] = {
      {"not json", {}, 400, kBadJson},
      {"{\"a\": ", {}, 400, kBadJson},
      {"{}", {}, 404, kNotFound},
      {"[1, 2]", {}, 404, kNotFound},
      {"", {}, 404, kNotFound},
      {"", {{"Content-Length", "abc"}}, 400, kBadJson},
      {"{}", {{"Content-Length", " 2 "}}, 404, kNotFound},
      {"\xEF\xBB\xBF{}", {}, 404, kNotFound},
      {std::string("{\0}\0", 4), {}, 404, kNotFound},  // UTF-16 LE
      {"\"\xff\"", {}, 400, kBadJson},
  };
  // An unparsable body or a non-numeric Content-Length is 400; any body that passes, empty, an
  // array, BOM-led, UTF-16 LE or a padded " 2 " length, reaches routing and gets 404.
  for (const Case& c : cases) {
    HttpReply reply = http_request("POST", "/api/nowhere", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
}

// Each of these methods gets 501 even on the served root.
TEST_F(ServerTest, OtherMethodsGet501) {
  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(http_request(method, "/").status, 501) << method;
  }
}

// A GET is judged by Host, ignoring any Origin; a POST by Origin, where only this server's own
// pass (to a 404) and any other, "null" included, is 403.
TEST_F(ServerTest, OnlyThisServersPagesMayDriveIt) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"Host", "127.0.0.1:4747"}}, 200},
      {"GET", {{"Host", "localhost:4747"}}, 200},
      {"GET", {{"Host", "evil.example:4747"}}, 403},
      {"GET", {{"Host", "127.0.0.1:4747"}, {"Origin", "http://evil.example"}}, 200},
      {"POST", {{"Origin", "http://127.0.0.1:4747"}}, 404},
      {"POST", {{"Origin", "http://localhost:4747"}}, 404},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(c.method, c.method == std::string("GET") ? "/api/status" : "/x",
                                   "{}", c.headers);
    // The last header is the one that decides the case.
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.headers.back().second;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error": "forbidden"})");
    }
  }
}

TEST_F(ServerTest, APIRequestsABrowserMarksCrossSiteAreRefused) {
  struct Case {
    const char* target;
    // The Sec-Fetch-Site value sent, if any.
    const char* site;  // nullptr: no Sec-Fetch-Site header
    int status;
  } cases[] = {
      {"/api/status", nullptr, 200},        {"/api/status", "same-origin", 200},
      {"/api/status", "none", 200},         {"/api/status", "cross-site", 403},
      {"/api/status", "same-site", 403},    {"/api/status", "Cross-Site", 403},
      {"/api/raw?path=/etc/hostname", "cross-site", 403},
      {"/", "cross-site", 200},             {"/index.html", "same-site", 200},
  };
  // API routes pass with no header, same-origin or none, and are refused for every other value
  // tested, Cross-Site included; the page is served whatever the header says.
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    HttpReply reply = http_request("GET", c.target, {}, headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << (c.site ? c.site : "-");
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error": "forbidden"})");
    }
  }
  // The status request after the refused quit shows the server did not stop.
  HttpReply post = http_request("POST", "/api/quit", "{}", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(http_get("/api/status").status, 200);
}

TEST_F(ServerTest, HeadersUpTo64KiB) {
  // 60000 cookie bytes keep the head under 64 KiB (65536 bytes); 70000 bytes go over and get 431.
  HttpReply large = http_request("GET", "/api/status", {}, {{"Cookie", std::string(60000, 'c')}});
  EXPECT_EQ(large.status, 200);
  HttpReply too_large = http_request("GET", "/api/status", {}, {{"Cookie", std::string(70000, 'c')}});
  EXPECT_EQ(too_large.status_line, "HTTP/1.0 431 Request Header Fields Too Large");
  EXPECT_EQ(too_large.body, R"({"error": "request header fields too large"})");
}

TEST_F(ServerTest, BodiesOverOneMiBGet413) {
  const char* kTooLarge = R"({"error": "request body too large"})";
  // Declared far beyond what could be held, and never sent.
  int fd = connect_to_server(30);
  // Only the head is sent: the 413 must come from the declared length alone.
  std::string head = "POST /api/nowhere HTTP/1.0\r\nContent-Length: 1000000000000\r\n\r\n";
  ASSERT_GT(send_without_sigpipe(fd, head.data(), head.size()), 0);
  std::string raw = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 413 Payload Too Large");
  EXPECT_NE(raw.find(kTooLarge), std::string::npos);

  // Exactly 1 MiB ("{}" plus 1048574 spaces) is read and parsed, reaching 404; one byte more is
  // 413.
  std::string json = "{}" + std::string(1024 * 1024 - 2, ' ');
  EXPECT_EQ(http_post("/api/nowhere", json).body, kNotFound);
  HttpReply sent = http_post("/api/nowhere", json + " ");
  EXPECT_EQ(sent.status, 413);
  EXPECT_EQ(sent.body, kTooLarge);

  int chunks = connect_to_server(30);
  // One 0x200000-byte chunk (2 MiB) is over the limit too; the status request after it shows the
  // server still serves.
  std::string chunked = "POST /api/nowhere HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
                        std::string(0x200000, ' ') + "\r\n0\r\n\r\n";
  send_without_sigpipe(chunks, chunked.data(), chunked.size());
  raw = read_to_end(chunks);
  ::close(chunks);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 413 Payload Too Large");
  EXPECT_EQ(http_get("/api/status").status, 200);
}

// A request from another site is refused on its head: the body it
// announces is never waited for.
TEST_F(ServerTest, WhoIsAskingIsCheckedBeforeAnyBody) {
  // Each head announces 100000 body bytes that are never sent, so reading to the end only returns
  // if the server replies and closes on its own.
  for (const char* header : {"Origin: http://evil.example", "Host: evil.example:4747",
                             "Sec-Fetch-Site: cross-site"}) {
    int fd = connect_to_server(30);
    std::string head = std::string("POST /api/quit HTTP/1.0\r\n") + header +
                       "\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_GT(send_without_sigpipe(fd, head.data(), head.size()), 0);
    std::string raw = read_to_end(fd);
    ::close(fd);
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 403 Forbidden") << header;
  }
}

// A client that stops sending its request is dropped after a few seconds,
// whether it stopped in the head or in the body.
TEST_F(ServerTest, AStalledRequestIsDropped) {
  // One request stops before its head's blank line, the other after 1 of its 10 body bytes.
  for (const char* partial : {"GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:4747\r\n",
                              "POST /api/nowhere HTTP/1.0\r\nContent-Length: 10\r\n\r\n{"}) {
    int fd = connect_to_server(60);
    ASSERT_GT(send_without_sigpipe(fd, partial, std::strlen(partial)), 0);
    char byte;
    // recv returning 0 is the server closing the connection; data or an error fails the check.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "still open after 60 s: " << partial;
    ::close(fd);
  }
}

TEST_F(ServerTest, ASlowClientHoldsUpNoOther) {
  // The stalled connection stays open during the status request, so its 200 shows it was served
  // while the other stalled.
  int fd = connect_to_server();
  ASSERT_GE(fd, 0);
  std::string partial = "POST /api/nowhere HTTP/1.0\r\nContent-Length: 10\r\n\r\n{";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), 0), 0);
  EXPECT_EQ(http_get("/api/status").status, 200);
  ::close(fd);
}

TEST_F(ServerTest, AMissingPageEndsTheConnectionWithoutAReply) {
  // Served from a copy of the executable, so the build's own page stays.
  TestHome copy;
  std::filesystem::copy_file(VELLUMARK_EXE, copy.path + "/vellumark");
  write_file(copy.path + "/static/index.html", "<p>page</p>");
  // The suite's server is stopped first, since the copy serves on the same port.
  delete server_;
  server_ = nullptr;
  {
    ServerProcess server(home_->path, {}, {}, copy.path + "/vellumark");
    ASSERT_TRUE(server.wait_until_serving());
    EXPECT_EQ(http_get("/").body, "<p>page</p>");
    std::filesystem::remove(copy.path + "/static/index.html");
    HttpReply reply = http_get("/");
    // With the page gone, the request gets no status and no bytes, yet the API still answers.
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.raw.empty());
    EXPECT_EQ(http_get("/api/status").status, 200);
  }
  // A new suite server is started so later tests in the suite still find one.
  server_ = new ServerProcess(home_->path);
  ASSERT_TRUE(server_->wait_until_serving());
}

// Neither starts a pass on the cache nor prints the banner of a server that
// does not serve; says who holds the port.
TEST(ServerStart, APortHeldByAnotherProgram) {
  // This test's own socket holds the port, so the server finds it taken.
  int fd = hold_port(true);
  ASSERT_GE(fd, 0);

  TestHome home;
  ServerProcess server(home.path);
  // Exit code 1, nothing on standard output, the reason on standard error, and no search.sqlite
  // created.
  EXPECT_EQ(server.wait_for_exit(20), 1);
  EXPECT_EQ(server.output(), "");
  EXPECT_EQ(server.error_output(), "vellumark: port 4747 of 127.0.0.1 is taken by another program\n");
  EXPECT_FALSE(std::filesystem::exists(home.cache() + "/search.sqlite"));
  ::close(fd);
}

TEST(ServerStart, ASecondServerSaysTheFirstServes) {
  TestHome home;
  home.write_transcript("proj", "s1", {R"({"type": "user", "message": {"content": "hi"}})"});
  ServerProcess first(home.path);
  ASSERT_TRUE(first.wait_until_serving());
  ServerProcess second(home.path);
  // The second server exits with 0, not 1, and the first keeps serving.
  EXPECT_EQ(second.wait_for_exit(20), 0);
  EXPECT_EQ(second.output(), "");
  EXPECT_EQ(second.error_output(), "vellumark: a Vellumark already serves http://127.0.0.1:4747\n");
  EXPECT_EQ(http_get("/api/status").status, 200);
}

TEST(ServerStart, ACacheFolderThatCannotBeCreated) {
  TestHome home;
  // A plain file at ~/.cache makes .cache/vellumark impossible to create; the server must exit
  // non-zero, name that path, and never open the port.
  write_file(home.path + "/.cache", "a file where the folder should be");
  ServerProcess server(home.path);
  EXPECT_NE(server.wait_for_exit(20), 0);
  EXPECT_EQ(server.output(), "");
  EXPECT_NE(server.error_output().find(".cache/vellumark"), std::string::npos);
  EXPECT_FALSE(port_open());
}

// A link planted at the cache folder's name (by whoever may add entries to
// ~/.cache) is refused, not written through.
TEST(ServerStart, ACacheFolderThatIsALinkIsRefused) {
  TestHome home;
  std::filesystem::create_directories(home.path + "/theirs");
  std::filesystem::create_directories(home.path + "/.cache");
  // The link points at a folder the test owns; it is still empty at the end, so nothing was
  // written through it.
  std::filesystem::create_symlink(home.path + "/theirs", home.path + "/.cache/vellumark");
  home.write_transcript("proj", "s1", {R"({"type": "user", "message": {"content": "hi"}})"});
  ServerProcess server(home.path);
  EXPECT_EQ(server.wait_for_exit(20), 1);
  EXPECT_EQ(server.output(), "");
  EXPECT_NE(server.error_output().find(".cache/vellumark: it is a symbolic link"), std::string::npos)
      << server.error_output();
  EXPECT_TRUE(std::filesystem::is_empty(home.path + "/theirs"));
}

}  // namespace
}  // namespace vellumark::testing
