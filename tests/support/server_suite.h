// The set-up that the end-to-end suites talking to one server share: a HOME
// of the suite's own and the real server started in it, both gone when the
// suite ends. A suite that lays out its HOME before the server starts hides
// SetUpTestSuite and calls the two steps itself, its own work between them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_home.h"

namespace vellumark::testing {

class ServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  static void make_home();
  // Starts the server in home_ with `env` added to its environment and
  // waits until it serves.
  static void start_server(const std::vector<std::string>& env = {});

  static TestHome* home_;
  static ServerProcess* server_;
};

}  // namespace vellumark::testing
