#include "api/action_endpoints.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/thread_group.h"
#include "common/write_trouble.h"
#include "index/digest/pass.h"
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

// A text holding NUL cannot be passed whole to a program: cut there, it
// would name another file (an empty path names the working folder).
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The folder a request body {"id", "cwd", "fork"} resumes in: its cwd, or
// HOME when it names none.
const std::string& resume_folder(const Json& body) {
  const Json* cwd = body_field(body, "cwd");
  return cwd && cwd->non_empty() ? text_member(cwd, "cwd") : HOME;
}

// The resume command line for a request body {"id", "cwd", "fork"}; none when
// the id or the folder holds NUL.
std::optional<std::string> resume_line(const Json& body) {
  const std::string& id = text_member(body_field(body, "id"), "id");
  const Json* fork = body_field(body, "fork");
  const std::string& folder = resume_folder(body);
  if (holds_nul(id) || holds_nul(folder)) return std::nullopt;
  return resume_command_line(folder, id, fork && fork->non_empty());
}

Reply outcome_reply(const CommandOutcome& outcome) {
  return json_reply(Json(JsonObject{{"ok", Json(outcome.ok)}, {"err", Json(outcome.err)}}));
}

// Success would be reported for a missing path all the same (a terminal that
// cannot enter the folder, a file manager showing its parent), so it is
// checked first.
std::optional<Reply> missing_reply(const std::string& path, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::nullopt;
  return outcome_reply({false, std::string(what) + " " + path + " no longer exists"});
}

// Runs `work` on a thread of its own once the reply is sent; with no
// thread to be had, on the request's thread, the client having its reply.
void after_reply(Reply& reply, const std::function<void()>& work) {
  reply.after_sent = [work] {
    if (!start_detached(work)) work();
  };
}

}  // namespace

Reply post_resume(const Json& body) {
  std::optional<std::string> line = resume_line(body);
  if (!line) return error_reply("not found", 404);
  if (auto missing = missing_reply(resume_folder(body), "The session's folder")) return std::move(*missing);
  return outcome_reply(run_in_new_terminal(this_desktop(), *line));
}

Reply post_resume_command(const Json& body) {
  // Nothing is run here, so a body that names no session can be told so.
  std::optional<std::string> line;
  try {
    line = resume_line(body);
  } catch (const std::invalid_argument& wrong) {
    return error_reply(wrong.what(), 400);
  }
  if (!line) return error_reply("not found", 404);
  return json_reply(Json(JsonObject{{"command", Json(*line)}}));
}

Reply post_reveal(const Json& body) {
  std::string path = path_member(body);
  if (holds_nul(path)) return error_reply("not found", 404);
  if (auto missing = missing_reply(path, "The file")) return std::move(*missing);
  return outcome_reply(reveal_path(this_desktop(), path));
}

Reply post_open(const Json& body) {
  std::string path = path_member(body);
  if (holds_nul(path)) return error_reply("not found", 404);
  return outcome_reply(open_path(this_desktop(), path));
}

Reply post_reindex() {
  Reply reply = json_reply(kOk);
  // Only a hint: the pass itself claims the flag, so two never run at once.
  if (!pass_running()) {
    retry_writes_now();  // asked for: a cache that could not be written is tried again now
    after_reply(reply, index_all_quietly);
  }
  return reply;
}

Reply post_quit() {
  Reply reply = json_reply(kOk);
  // The process ends without clean-up, as the digest files are always
  // written whole.
  after_reply(reply, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(0);
  });
  return reply;
}

}  // namespace vellumark
