// GET /api/raw and /api/file, end to end against the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "support/server_process.h"
#include "support/server_suite.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";
constexpr size_t kLimit = 200000;

class FilesTest : public ServerSuite {
 protected:
  // Writes `content` to a file of that name in the test's folder; its path.
  static std::string file(const std::string& name, std::string_view content) {
    std::string path = home_->path + "/files/" + name;
    write_file(path, content);
    return path;
  }
};

// `text` as a query value: every byte percent-encoded.
std::string encoded(std::string_view text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// GET /api/file of `path`: its content and truncated flag.
struct FileReply {
  std::string content;
  bool truncated = false;
};
std::optional<FileReply> get_file(const std::string& path) {
  HttpReply reply = http_get("/api/file?path=" + encoded(path));
  if (reply.status != 200) return std::nullopt;
  std::optional<Json> body = parse_json(reply.body);
  if (!body || !body->get("content") || !body->get("content")->string()) return std::nullopt;
  const Json* truncated = body->get("truncated");
  return FileReply{*body->get("content")->string(), truncated && truncated->non_empty()};
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Only regular files are served: a FIFO would hold the reading thread in
// open() and a device could send without end. A path holding NUL names no
// file, rather than the part before the NUL.
TEST_F(FilesTest, FailureTextsAreTheSystemsOwn) {
  std::string dir = home_->path + "/files/folder";
  std::filesystem::create_directories(dir);
  std::string missing = home_->path + "/missing";
  std::string fifo = home_->path + "/files/pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = home_->path + "/files/zero.jsonl";
  std::filesystem::create_symlink("/dev/zero", link);
  std::string notes = file("notes.txt", "notes");
  struct Case {
    std::string query, error;
  } cases[] = {
      {"", "[Errno 2] No such file or directory: ''"},
      {"?path=", "[Errno 2] No such file or directory: ''"},
      {"?other=x", "[Errno 2] No such file or directory: ''"},
      {"?path=" + encoded(missing), "[Errno 2] No such file or directory: '" + missing + "'"},
      {"?path=" + encoded(dir), "[Errno 21] Is a directory: '" + dir + "'"},
      // Double quotes for a path with a single quote and no double one; with
      // both, single quotes and the single quote escaped.
      {"?path=" + encoded(missing + "'s"), "[Errno 2] No such file or directory: \"" + missing + "'s\""},
      {"?path=" + encoded(missing + "'\""),
       "[Errno 2] No such file or directory: '" + missing + "\\'\"'"},
      {"?path=" + encoded(missing + "\\\n\t\x01\x7f\xC2\x85\xC3\xA9"),
       "[Errno 2] No such file or directory: '" + missing + "\\\\\\n\\t\\x01\\x7f\\x85\xC3\xA9'"},
      {"?path=" + encoded(fifo), "[Errno 1] Operation not permitted: '" + fifo + "'"},
      {"?path=/dev/zero", "[Errno 1] Operation not permitted: '/dev/zero'"},
      {"?path=" + encoded(link), "[Errno 1] Operation not permitted: '" + link + "'"},
      {"?path=" + encoded(notes) + "%00.html",
       "[Errno 2] No such file or directory: '" + notes + "\\x00.html'"},
  };
  for (const char* route : {"/api/file", "/api/raw"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + c.query);
      HttpReply reply = http_get(route + c.query);
      EXPECT_EQ(reply.status_line, "HTTP/1.0 404 Not Found");
      EXPECT_EQ(reply.headers["content-type"], "application/json");
      std::optional<Json> body = parse_json(reply.body);
      ASSERT_TRUE(body && body->get("error"));
      EXPECT_EQ(text_of(body->get("error")), c.error);
    }
  }
}

// A large file goes out as it is read: the server's memory stays far
// below the file's size.
TEST_F(FilesTest, RawStreamsALargeFile) {
  constexpr size_t kSize = 512u << 20;
  std::string path = file("large.bin", "start");
  std::filesystem::resize_file(path, kSize);  // sparse: no disk is used
  HttpReply reply = http_get("/api/raw?path=" + encoded(path));
  EXPECT_EQ(reply.headers["content-length"], std::to_string(kSize));
  ASSERT_EQ(reply.body.size(), kSize);
  EXPECT_EQ(reply.body.substr(0, 6), std::string("start\0", 6));
  EXPECT_EQ(reply.body.find_first_not_of('\0', 5), std::string::npos);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
  std::string status = read_file("/proc/" + std::to_string(server_->pid) + "/status");
  size_t peak = status.find("VmHWM:");
  ASSERT_NE(peak, std::string::npos);
  EXPECT_LT(std::stol(status.substr(peak + 6)), 256 * 1024) << "kB at the peak";
}

TEST_F(FilesTest, RawSendsTheBytesWithAGuessedType) {
  const std::string bytes = std::string("<p>\xFF\x00\r\n", 7);
  struct Case {
    std::string name, type;
  } cases[] = {
      {"page.html", "text/html; charset=utf-8"},
      {"PAGE.HTM", "text/html; charset=utf-8"},
      {"notes", "text/plain; charset=utf-8"},
      {".bashrc", "text/plain; charset=utf-8"},
      {"session.jsonl", "text/plain; charset=utf-8"},
      {"style.Css", "text/css; charset=utf-8"},
      {"image.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"data.json", "application/json"},
      {"chart.svg", "image/svg+xml"},
      {"paper.pdf", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = http_get("/api/raw?path=" + encoded(file(c.name, bytes)));
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.headers["content-type"], c.type);
    EXPECT_EQ(reply.headers["content-length"], "7");
    EXPECT_EQ(reply.body, bytes);
    // A report opened from here gets an origin of its own, away from the API.
    EXPECT_EQ(reply.headers["content-security-policy"], "sandbox allow-scripts allow-popups allow-forms");
  }
}

TEST_F(FilesTest, RawOfAnEmptyFile) {
  HttpReply reply = http_get("/api/raw?path=" + encoded(file("empty.txt", "")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["content-length"], "0");
  EXPECT_EQ(reply.body, "");
}

TEST_F(FilesTest, PathFromTheQuery) {
  std::string first = file("a b+c \xC3\xA9.txt", "first");
  std::string second = file("second.txt", "second");
  // "+" is a blank; a plus is sent as %2B.
  std::string plain_query = "path=" + home_->path + "/files/a+b%2Bc+%C3%A9.txt";
  EXPECT_EQ(http_get("/api/raw?" + plain_query).body, "first");
  EXPECT_EQ(http_get("/api/raw?path=&" + plain_query + "&path=" + second).body, "first");
  EXPECT_EQ(http_get("/api/raw?path=" + second + "&" + plain_query + "#x").body, "second");
  EXPECT_EQ(get_file(first)->content, "first");
}

TEST_F(FilesTest, FileTextAndTheLimit) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // counts once, though JSON writes two escapes
  struct Case {
    std::string name, bytes, content;
    bool truncated;
  } cases[] = {
      {"empty", "", "", false},
      {"short", "a\r\nb\rc\n\r\n", "a\nb\nc\n\n", false},
      {"bom", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", false},
      {"stray bytes", "a\x80\xFF" "b", "a" + kFFFD + kFFFD + "b", false},
      {"cut sequence", "a\xE2\x82" "b\xE2\x82", "a" + kFFFD + "b" + kFFFD, false},
      {"one less", repeat("a", kLimit - 2) + emoji, repeat("a", kLimit - 2) + emoji, false},
      {"exactly", repeat("a", kLimit - 1) + emoji, repeat("a", kLimit - 1) + emoji, true},
      {"one more", repeat(emoji, kLimit + 1), repeat(emoji, kLimit), true},
      {"crlf exactly", repeat("\r\n", kLimit), repeat("\n", kLimit), true},
      {"crlf one less", repeat("\r\n", kLimit - 1), repeat("\n", kLimit - 1), false},
      {"crlf one more", repeat("\r\n", kLimit) + "x", repeat("\n", kLimit), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FileReply> reply = get_file(file(c.name, c.bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->content, c.content);
    EXPECT_EQ(reply->truncated, c.truncated);
  }
}

// The file is read piece by piece; wherever a piece ends (inside a UTF-8
// sequence, between CR and LF), the text is the one that decoding the whole
// file gives. The 17-byte unit puts the pieces' ends at ever other places.
TEST_F(FilesTest, FileTextIsTheWholeFilesDecodingCut) {
  const std::string unit = "\r\n\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xFF\rab";
  ASSERT_EQ(unit.size(), 17u);
  for (size_t units : {size_t{9000}, size_t{40000}}) {
    std::string bytes = repeat(unit, units) + "\xE2\x82\r";  // ends inside a sequence, then CR
    std::string whole = decode_text(bytes);
    std::string_view expected = cut_code_points(whole, kLimit);
    SCOPED_TRACE(units);
    std::optional<FileReply> reply = get_file(file("mixed" + std::to_string(units), bytes));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->content == expected);
    EXPECT_EQ(reply->truncated, expected.size() < whole.size());
  }
}

}  // namespace
}  // namespace vellumark::testing
