// Makes a test's folder the program's whole world for as long as the guard
// lives, and puts back everything it changed when it goes, so that no test
// sees what an earlier one left behind, in whatever order they run.
//
// The world: the HOME variable and the settings fixed from it (with the cache
// folder created), CLAUDE_BIN at HOME/.local/bin/claude (the fake, once
// installed; nothing until then, so no test reaches a real `claude`), an
// empty session map and usage map, the progress record of before any
// pass, and no store failing to write.
#pragma once

#include <string>

#include "common/write_trouble.h"
#include "index/digest/pass.h"
#include "index/digest/session_map.h"
#include "index/digest/usage_store.h"
#include "support/scoped_env.h"
#include "support/test_home.h"

namespace vellumark::testing {

struct WorldGuard {
  explicit WorldGuard(const TestHome& home);
  ~WorldGuard();
  WorldGuard(const WorldGuard&) = delete;
  WorldGuard& operator=(const WorldGuard&) = delete;

 private:
  ScopedEnv home_variable_;
  std::string home_, projects_dir_, live_dir_, cache_dir_, base_dir_, static_dir_, claude_bin_;
  bool packaged_;
  SessionMap sessions_;
  std::unordered_map<std::string, Usage> usage_;
  PassProgress progress_;
  std::vector<WriteTrouble> troubles_;
};

}  // namespace vellumark::testing
