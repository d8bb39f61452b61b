// The cache stays the user's own: a folder only they may enter, files only
// they may read, written through no entry another user could have planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "index/digest/digest_files.h"
#include "index/digest/pass.h"
#include "index/search/db.h"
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

mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFiles, NewFilesAreTheUsersAloneAndNeverWrittenThroughAPlantedEntry) {
  TestHome home;
  std::string victim = home.path + "/victim";
  write_file(victim, "keep me");
  ::chmod(victim.c_str(), 0644);

  std::string fresh = home.path + "/fresh";
  EXPECT_TRUE(create_private_file(fresh).is_open());
  EXPECT_EQ(mode_of(fresh), 0600u);

  for (const char* planted : {"link", "file"}) {
    std::string path = home.path + "/planted-" + planted;
    if (std::string(planted) == "link") {
      fs::create_symlink(victim, path);
    } else {
      write_file(path, "already here");
    }
    errno = 0;
    EXPECT_FALSE(create_private_file(path).is_open()) << planted;
    EXPECT_EQ(errno, EEXIST) << planted;
  }
  EXPECT_EQ(read_file(victim), "keep me");

  // A link at the replaced name is itself replaced, its target left alone.
  std::string replaced = home.path + "/replaced";
  fs::create_symlink(victim, replaced);
  ASSERT_TRUE(replace_file(replaced, "new"));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(replaced), "new");
  EXPECT_EQ(mode_of(replaced), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(replaced)));
}

TEST(PrivateCache, TheFolderIsMadeForTheUserAlone) {
  TestHome home;
  WorldGuard world(home);
  EXPECT_EQ(mode_of(CACHE_DIR), 0700u);
}

TEST(PrivateCache, AnOpenCacheOfOursIsClosedWithItsFiles) {
  TestHome home;
  WorldGuard world(home);
  std::string digest = CACHE_DIR + "/s1.json", outside = home.path + "/elsewhere";
  write_file(digest, "{}");
  write_file(outside, "the user's");
  ::chmod(digest.c_str(), 0644);
  ::chmod(outside.c_str(), 0644);
  fs::create_symlink(outside, CACHE_DIR + "/link");
  ::chmod(CACHE_DIR.c_str(), 0755);

  ASSERT_TRUE(create_cache_dir());
  EXPECT_EQ(mode_of(CACHE_DIR), 0700u);
  EXPECT_EQ(mode_of(digest), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);  // reached through a link: not ours to change
}

// What stands at the cache folder's name is used only when it is a real
// folder of the user's; anything else is refused with the reason, and
// nothing is written where it leads.
TEST(PrivateCache, AFolderThatIsNotTheUsersOwnIsRefused) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& cache, const std::string& theirs);
    const char* reason;
  } cases[] = {
      {"link", [](const std::string& cache, const std::string& theirs) { fs::create_symlink(theirs, cache); },
       "symbolic link"},
      {"file", [](const std::string& cache, const std::string&) { write_file(cache, ""); }, "not a folder"},
      {"another's folder",
       [](const std::string& cache, const std::string&) {
         fs::create_directories(cache);
         ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
       },
       "belongs to user 65534"},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another's folder" && ::geteuid() != 0) continue;  // only root can give it away
    TestHome home;
    WorldGuard world(home);
    fs::remove_all(CACHE_DIR);
    std::string theirs = home.path + "/theirs";
    fs::create_directories(theirs);
    c.plant(CACHE_DIR, theirs);

    std::string why;
    EXPECT_FALSE(create_cache_dir(&why)) << c.name;
    EXPECT_NE(why.find(CACHE_DIR), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(fs::is_empty(theirs)) << c.name;
  }
}

TEST(PrivateCache, TheSearchIndexAndItsLogAreTheUsersAlone) {
  TestHome home;
  WorldGuard world(home);
  home.write_transcript("p", "s1", {R"({"type": "user", "message": {"content": "hello"}})"});
  index_all();
  for (const std::string& path : {search_db_path(), CACHE_DIR + "/.summaries", digest_path("s1")}) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
  // The log and the shared memory live only while a writer holds the index.
  Db db = open_search_db_for_writing();
  exec(db.get(), ("PRAGMA user_version = " + std::to_string(kSearchFormat)).c_str());
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(search_db_path() + suffix), 0600u) << suffix;
}

}  // namespace
}  // namespace vellumark
