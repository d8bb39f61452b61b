#include "support/world_guard.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/settings.h"

namespace vellumark::testing {

namespace {

void set_progress(int64_t done, int64_t total, bool indexing, bool initial) {
  PROGRESS.done = done;
  PROGRESS.total = total;
  PROGRESS.indexing = indexing;
  PROGRESS.initial = initial;
}

}  // namespace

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
      done_(PROGRESS.done),
      total_(PROGRESS.total),
      indexing_(PROGRESS.indexing),
      initial_(PROGRESS.initial) {
  index_ = exchange_index(SessionIndex{});
  set_progress(0, 0, false, true);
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
  exchange_index(std::move(index_));
  set_progress(done_, total_, indexing_, initial_);
}

}  // namespace vellumark::testing
