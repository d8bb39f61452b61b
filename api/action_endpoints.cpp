#include "api/action_endpoints.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "index/indexer.h"
#include "platform/desktop.h"
#include "platform/settings.h"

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

// The resume command line for a request body {"id", "cwd", "fork"}.
std::string resume_line(const Json& body) {
  const std::string& id = text_member(body_field(body, "id"), "id");
  const Json* cwd = body_field(body, "cwd");
  const Json* fork = body_field(body, "fork");
  return resume_command_line(cwd && cwd->non_empty() ? text_member(cwd, "cwd") : HOME, id,
                             fork && fork->non_empty());
}

Reply outcome_reply(const CommandOutcome& outcome) {
  return json_reply(Json(JsonObject{{"ok", Json(outcome.ok)}, {"err", Json(outcome.err)}}));
}

}  // namespace

Reply post_resume(const Json& body) {
  return outcome_reply(run_in_new_terminal(this_desktop(), resume_line(body)));
}

Reply post_resume_command(const Json& body) {
  return json_reply(Json(JsonObject{{"command", Json(resume_line(body))}}));
}

Reply post_reveal(const Json& body) {
  return outcome_reply(reveal_path(this_desktop(), path_member(body)));
}

Reply post_open(const Json& body) {
  return outcome_reply(open_path(this_desktop(), path_member(body)));
}

Reply post_reindex() {
  // Only a hint: the pass itself claims the flag, so two never run at once.
  if (!PROGRESS.indexing) {
    std::thread(index_all_quietly).detach();
  }
  return json_reply(kOk);
}

Reply post_quit() {
  Reply reply = json_reply(kOk);
  // The process ends without clean-up, as the digest files are always
  // written whole.
  reply.after_sent = [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      _exit(0);
    }).detach();
  };
  return reply;
}

}  // namespace vellumark
