#include "api/action_endpoints.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/desktop.h"
#include "app/settings.h"
#include "index/indexer.h"

namespace vellumark {

namespace {

const Json kOk = Json(JsonObject{{"ok", Json(true)}});

// The text of a request member; a member that is missing or not text fails
// the request.
const std::string& text_member(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument(std::string(key) + " is not text");
  }
  return *value->string();
}

// The `path` member, the empty text when it is absent.
std::string path_member(const Json& body) {
  const Json* path = body_field(body, "path");
  return path == nullptr ? std::string() : text_member(path, "path");
}

void send_outcome(Handler& handler, const CommandOutcome& outcome) {
  handler._json(Json(JsonObject{{"ok", Json(outcome.ok)}, {"err", Json(outcome.err)}}));
}

}  // namespace

void post_resume(Handler& handler, const Json& body) {
  const std::string& id = text_member(body_field(body, "id"), "id");
  const Json* cwd = body_field(body, "cwd");
  const Json* fork = body_field(body, "fork");
  std::string line = resume_command_line(cwd && cwd->non_empty() ? text_member(cwd, "cwd") : HOME,
                                         id, fork && fork->non_empty());
  send_outcome(handler, run_in_new_terminal(this_desktop(), line));
}

void post_reveal(Handler& handler, const Json& body) {
  send_outcome(handler, reveal_path(this_desktop(), path_member(body)));
}

void post_open(Handler& handler, const Json& body) {
  send_outcome(handler, open_path(this_desktop(), path_member(body)));
}

void post_reindex(Handler& handler) {
  // Only a hint: the pass itself claims the flag, so two never run at once.
  if (!PROGRESS.indexing) {
    std::thread([] {
      try {
        index_all();
      } catch (...) {
        // The refresher tries again on its next turn.
      }
    }).detach();
  }
  handler._json(kOk);
}

void post_quit(Handler& handler) {
  handler._json(kOk);
  // The reply is written by now; the process ends without clean-up, as the
  // digest files are always written whole.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(0);
  }).detach();
}

}  // namespace vellumark
