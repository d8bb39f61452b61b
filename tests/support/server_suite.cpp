/*
 * Gives a suite's tests one shared HOME and one running server, made before the first test and
 * gone after the last.
 */
#include "support/server_suite.h"

namespace vellumark::testing {

TestHome* ServerSuite::home_ = nullptr;
ServerProcess* ServerSuite::server_ = nullptr;

void ServerSuite::SetUpTestSuite() {
  make_home();
  start_server();
}

void ServerSuite::TearDownTestSuite() {
  // The server is deleted first, so its HOME is removed only after the server has been killed.
  delete server_;
  server_ = nullptr;
  delete home_;
  home_ = nullptr;
}

void ServerSuite::make_home() { home_ = new TestHome(); }

void ServerSuite::start_server(const std::vector<std::string>& env) {
  server_ = new ServerProcess(home_->path, {}, env);
  ASSERT_TRUE(server_->wait_until_serving());
}

}  // namespace vellumark::testing
