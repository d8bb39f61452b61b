// The record of stores that fail to write, and the waits between tries.
#include "common/write_trouble.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vellumark {
namespace {

using std::chrono::seconds;

// Each test starts with no troubles: the member takes the global list and leaves it empty, and the
// destructor puts it back.
class WriteTroubleTest : public ::testing::Test {
 protected:
  std::vector<WriteTrouble> before = exchange_write_troubles({});
  ~WriteTroubleTest() override { exchange_write_troubles(std::move(before)); }

  // Expects exactly one store in trouble and returns it, or a blank record so that a failed
  // expectation does not stop the test.
  static WriteTrouble only() {
    std::vector<WriteTrouble> all = write_troubles();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? WriteTrouble{} : all.front();
  }
};

// Traces the backoff. The first failure waits kFirstRetry, and a second failure before
// retry_writes_now belongs to the same try, so it only replaces the reason. The next try waits at
// least twice as long. After 42 failures the wait sits within kFirstRetry of kLastRetry.
TEST_F(WriteTroubleTest, EachFailureDoublesTheWaitUpToTheLast) {
  EXPECT_TRUE(write_due("digests"));
  write_failed("digests", "No space left on device");
  EXPECT_FALSE(write_due("digests"));
  WriteTrouble first = only();
  EXPECT_EQ(first.reason, "No space left on device");
  EXPECT_EQ(first.failures, 1);
  EXPECT_EQ(first.retry - first.since, kFirstRetry);

  write_failed("digests", "Read-only file system");  // another file of the same try
  EXPECT_EQ(only().failures, 1);
  EXPECT_EQ(only().reason, "Read-only file system");
  EXPECT_EQ(only().retry, first.retry);

  retry_writes_now();
  write_failed("digests", "Read-only file system");
  WriteTrouble second = only();
  EXPECT_EQ(second.reason, "Read-only file system");  // the latest reason
  EXPECT_EQ(second.since, first.since);               // failing since the first
  EXPECT_GE(second.retry - second.since, 2 * kFirstRetry);

  for (int i = 0; i < 40; ++i) {
    retry_writes_now();
    write_failed("digests", "No space left on device");
  }
  WriteTrouble last = only();
  EXPECT_EQ(last.failures, 42);
  EXPECT_GE(last.retry - last.since, kLastRetry);
  EXPECT_LT(last.retry - last.since, kLastRetry + kFirstRetry);
}

TEST_F(WriteTroubleTest, AWriteThatWorksClearsOnlyItsStore) {
  write_failed("digests", "No space left on device");
  write_failed("search index", "database or disk is full");
  // Only the named store's trouble is cleared; the other store keeps waiting.
  write_worked("digests");
  EXPECT_TRUE(write_due("digests"));
  EXPECT_EQ(only().store, "search index");
  EXPECT_FALSE(write_due("search index"));
}

TEST_F(WriteTroubleTest, ARetryAskedForIsDueAtOnce) {
  write_failed("digests", "No space left on device");
  // A retry asked for makes the store due at once, but a failure after it still counts as a new
  // try.
  retry_writes_now();
  EXPECT_TRUE(write_due("digests"));
  write_failed("digests", "No space left on device");
  EXPECT_EQ(only().failures, 2);  // failing again, it waits longer still
  EXPECT_FALSE(write_due("digests"));
}

}  // namespace
}  // namespace vellumark
