// The macOS application's layout, laid out here by hand: the program in
// Vellumark.app/Contents/MacOS/ finds its page in Contents/Resources/static/,
// also when started through a link from outside the bundle, as a Homebrew
// or hand-made link in a bin/ folder would start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark::testing {
namespace {

namespace fs = std::filesystem;

TEST(Bundle, ProgramFindsItsPageInTheBundleResources) {
  TestHome home;
  fs::path contents = fs::path(home.path) / "Vellumark.app" / "Contents";
  fs::path built(VELLUMARK_EXE);
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources" / "static");
  fs::copy_file(built, contents / "MacOS" / "vellumark");
  fs::copy_file(built.parent_path() / "static" / "index.html",
                contents / "Resources" / "static" / "index.html");
  fs::create_directories(fs::path(home.path) / "bin");
  fs::create_symlink(contents / "MacOS" / "vellumark", fs::path(home.path) / "bin" / "vellumark");
  std::string page = read_file(contents / "Resources" / "static" / "index.html");

  for (const fs::path& program : {contents / "MacOS" / "vellumark",
                                  fs::path(home.path) / "bin" / "vellumark"}) {
    // Without --serve the installed program would be the launcher, which
    // opens a browser; the page is found the same way in both modes.
    ServerProcess server(home.path, {"--serve"}, {}, program.string());
    ASSERT_TRUE(server.wait_until_serving()) << program << server.error_output();
    HttpReply reply = http_get("/");
    EXPECT_EQ(reply.status, 200) << program;
    EXPECT_EQ(reply.body, page) << program;
  }
}

}  // namespace
}  // namespace vellumark::testing
