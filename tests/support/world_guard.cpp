/*
 * Saves every program setting and swaps empty session, usage, progress and trouble stores in on
 * construction, then points the settings at the test's HOME. The destructor writes every saved
 * value back.
 */
#include "support/world_guard.h"

#include <stdexcept>
#include <utility>

#include "platform/settings.h"

namespace vellumark::testing {

// Initializers run in declaration order, so each setting is copied before fix_settings below
// rewrites it, and each exchange_ call returns the store it replaces for the destructor to put
// back.
WorldGuard::WorldGuard(const TestHome& home)
    : home_variable_("HOME", home.path),
      home_(HOME),
      projects_dir_(PROJECTS_DIR),
      live_dir_(LIVE_DIR),
      cache_dir_(CACHE_DIR),
      base_dir_(BASE_DIR),
      static_dir_(STATIC_DIR),
      claude_bin_(CLAUDE_BIN),
      packaged_(PACKAGED),
      sessions_(exchange_session_map(SessionMap{})),
      usage_(exchange_usage({})),
      progress_(exchange_pass_progress(PassProgress{})),
      troubles_(exchange_write_troubles({})) {
  fix_settings();
  CLAUDE_BIN = home.path + "/.local/bin/claude";
  if (!create_cache_dir()) throw std::runtime_error("cannot create the cache folder");
}

WorldGuard::~WorldGuard() {
  HOME = home_;
  PROJECTS_DIR = projects_dir_;
  LIVE_DIR = live_dir_;
  CACHE_DIR = cache_dir_;
  BASE_DIR = base_dir_;
  STATIC_DIR = static_dir_;
  CLAUDE_BIN = claude_bin_;
  PACKAGED = packaged_;
  exchange_session_map(std::move(sessions_));
  exchange_usage(std::move(usage_));
  exchange_pass_progress(progress_);
  exchange_write_troubles(std::move(troubles_));
}

}  // namespace vellumark::testing
