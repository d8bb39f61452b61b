/*
 * Checks that TranscriptWatch::look reports only the changes to the projects folder that matter: a
 * new transcript, growth of a transcript that appeared after the first look, and removal of a
 * transcript or of a folder holding one. Other files, subagent transcripts, empty folders and
 * growth of transcripts seen at the first look all return false. Each look compares against the
 * state left by the previous one.
 */
#include "index/transcript/watch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/test_home.h"
#include "support/transcript_lines.h"

namespace vellumark {
namespace {

using testing::prompt_line;
using testing::TestHome;
using testing::write_file;

// Each step changes the projects folder and says whether a look must notice
// it. The steps follow one another quickly, within one tick of the file
// system's clock, as a session's first lines do.
TEST(TranscriptWatchTest, NoticesNewTranscriptsAndTheirFirstLinesOnly) {
  TestHome home;
  // Written before the watch exists, so the first look takes it in and its later growth is not
  // reported.
  std::string old_path = home.write_transcript("p", "old", {prompt_line("there before")});
  std::string young_path;
  TranscriptWatch watch;
  EXPECT_FALSE(watch.look(home.projects())) << "the first look learns what is there";
  struct Step {
    const char* what;
    std::function<void()> change;
    bool noticed;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a new transcript", [&] { young_path = home.write_transcript("p", "new", {prompt_line("hello")}); }, true},
      {"nothing again", [] {}, false},
      {"the new transcript grows", [&] { write_file(young_path, prompt_line("hello") + "\n" + prompt_line("more") + "\n"); }, true},
      {"an old transcript grows", [&] { write_file(old_path, prompt_line("there before") + "\n" + prompt_line("x") + "\n"); }, false},
      {"another file beside them", [&] { write_file(home.projects() + "/p/notes.txt", "x"); }, false},
      {"a subagent transcript", [&] { write_file(home.projects() + "/p/old/subagents/agent-a.jsonl", "{}\n"); }, false},
      {"a transcript in a new folder", [&] { home.write_transcript("q", "other", {prompt_line("hi")}); }, true},
      {"a new empty folder", [&] { ::mkdir((home.projects() + "/r").c_str(), 0700); }, false},
      {"a transcript removed", [&] { ::remove(old_path.c_str()); }, true},
      {"a folder removed with its transcript",
       [&] {
         ::remove((home.projects() + "/q/other.jsonl").c_str());
         ::rmdir((home.projects() + "/q").c_str());
       },
       true},
  };
  // Steps run in order and each look sees what the earlier steps left, so moving a step changes
  // what the next look reports.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(watch.look(home.projects()), step.noticed) << step.what;
  }
}

}  // namespace
}  // namespace vellumark
