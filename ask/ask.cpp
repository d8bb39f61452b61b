/*
 * Answers the ask request by letting the claude tool pick sessions from the catalog. post_ask
 * checks the body and passes the trimmed question to run_ask. run_ask builds the catalog, fills
 * ASK_PROMPT through fill_prompt, runs the tool once through run_one_shot and hands the run to
 * ask_reply_of. That reader first turns outcomes other than an exit into error replies, then a
 * nonzero exit, then takes the answer text, parses its outermost bracket span and keeps the
 * objects whose id have_sessions confirms.
 */
#include "ask/ask.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ask/catalog.h"
#include "common/text.h"
#include "index/digest/session_map.h"
#include "platform/claude_tool.h"
#include "platform/settings.h"

namespace vellumark {

const std::string_view ASK_PROMPT =
    R"prompt(You are a session-retrieval engine inside a Claude Code session browser.
The user is trying to find past Claude Code sessions but can't recall the details.

USER'S QUESTION:
{question}

CATALOG (one line per session — id, last-active date, project dir, title, first/last prompt, deliverables):
{catalog}

If the catalog alone is inconclusive, dig deeper before answering:
- Per-session digests: {cache_dir}/<id>.json — field "prompts" holds every user
  prompt of that session (read these to verify a candidate).
- Full transcripts: {projects_dir}/*/<id>.jsonl (grep for distinctive keywords —
  they are large, prefer Grep with a narrow pattern over reading whole files).

Think about what the user is really describing (topic, artifact, timeframe, project).
Select up to 8 sessions, best match first. Verify non-obvious picks via the digests.

Reply with ONLY a JSON array, no prose, no code fences:
[{"id": "<session-uuid>", "reason": "<one short sentence why this matches>", "confidence": <0.0-1.0>}]
Return [] if nothing plausibly matches.)prompt";

namespace {

// The cut, in code points, for failure text and for the raw answer put into a reply.
constexpr size_t kReplyCut = 400;

Json error_reply(std::string_view text) { return Json(JsonObject{{"error", Json(text)}}); }

// Walks the template alone and never the values, so braces in a question or
// a prompt of the catalog reach the tool as they were typed.
std::string fill_prompt(std::string_view question, std::string_view catalog) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"{question}", question},
      {"{catalog}", catalog},
      {"{cache_dir}", CACHE_DIR},
      {"{projects_dir}", PROJECTS_DIR},
  };
  std::string prompt;
  std::string_view rest = ASK_PROMPT;
  // In the reply format's [{"id": ...}] the brace matches no field, so one "{" is copied and the
  // walk goes on. "{catalog}" is replaced whole by the catalog text.
  while (true) {
    size_t brace = rest.find('{');
    prompt += rest.substr(0, brace);
    // With no brace left, substr has taken the rest of the template, so the prompt is complete.
    if (brace == std::string_view::npos) return prompt;
    rest.remove_prefix(brace);
    const auto* field = std::find_if(std::begin(fields), std::end(fields),
                                     [&](const auto& f) { return rest.starts_with(f.first); });
    if (field == std::end(fields)) {
      prompt += '{';
      rest.remove_prefix(1);
    } else {
      prompt += field->second;
      rest.remove_prefix(field->first.size());
    }
  }
}

// The assistant's answer text: the "result" of the JSON object that the tool
// prints, "" when it has none. Output that is not such an object is taken as
// the answer itself. No value when "result" is there but is not text.
std::optional<std::string> answer_of(const std::string& out) {
  std::optional<Json> printed = parse_json(out);
  // Tool output that is not a JSON object is taken as the answer itself.
  if (!printed || !printed->is_object()) return out;
  const Json* result = printed->get("result");
  if (result == nullptr) return std::string();
  if (const std::string* text = result->string()) return *text;
  return std::nullopt;
}

Json no_array_reply(std::string_view answer) {
  return Json(JsonObject{{"matches", Json(JsonArray{})},
                         {"raw", Json(cut_code_points(answer, kReplyCut))}});
}

// The array's objects whose "id" is a session in the session map at this
// moment, in the array's order, repeats included.
JsonArray known_sessions(JsonArray items) {
  std::vector<std::string_view> ids(items.size());
  // Items without a text "id" keep an empty view, and is_text stops that empty view from counting
  // as a known session.
  std::vector<bool> is_text(items.size(), false);
  for (size_t i = 0; i < items.size(); ++i) {
    const Json* id = items[i].get("id");
    if (const std::string* text = id ? id->string() : nullptr) {
      ids[i] = *text;
      is_text[i] = true;
    }
  }
  std::vector<bool> known = have_sessions(ids);
  for (size_t i = 0; i < items.size(); ++i) known[i] = known[i] && is_text[i];
  JsonArray matches;
  for (size_t i = 0; i < items.size(); ++i) {
    if (known[i]) matches.push_back(std::move(items[i]));
  }
  return matches;
}

}  // namespace

Json ask_reply_of(const ProcessResult& run) {
  using Outcome = ProcessResult::Outcome;
  switch (run.outcome) {
    case Outcome::timed_out:
      return error_reply("search timed out (240s)");
    case Outcome::not_found:
      return error_reply("claude CLI not found: " + claude_not_found_detail());
    case Outcome::cancelled:
      return error_reply("search cancelled");
    case Outcome::failed_to_start:
      return error_reply("claude CLI could not be started: " +
                         std::error_code(run.start_error, std::generic_category()).message());
    case Outcome::exited:
      break;
  }

  std::string out = decode_text(run.out);
  // A failed run is described by its stderr, else its stdout, else a fixed message, then trimmed
  // and cut to 400 code points.
  if (run.exit_status != 0) {
    std::string err = decode_text(run.err);
    std::string_view why = "claude failed";
    if (!err.empty()) {
      why = err;
    } else if (!out.empty()) {
      why = out;
    }
    return error_reply(cut_code_points(strip_space(why), kReplyCut));
  }

  std::optional<std::string> answer = answer_of(out);
  if (!answer) return error_reply("claude answered without a text result");
  // The span runs from the first "[" to the last "]". In "Found: [{"id":"a"}] ok" it is
  // [{"id":"a"}].
  size_t open = answer->find('[');
  size_t close = answer->rfind(']');
  // A "]" alone, or one that comes before the "[", also means there is no array.
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return no_array_reply(*answer);
  }
  std::optional<Json> span = parse_json(std::string_view(*answer).substr(open, close - open + 1));
  // A span that does not parse, or parses to something other than an array, gives the empty match
  // list with the raw answer.
  JsonArray* items = span ? std::get_if<JsonArray>(&span->value) : nullptr;
  if (items == nullptr) return no_array_reply(*answer);
  return Json(JsonObject{{"matches", Json(known_sessions(std::move(*items)))}});
}

Json run_ask(std::string_view question, const std::function<bool()>& cancelled) {
  return ask_reply_of(run_one_shot(fill_prompt(question, build_catalog(question)), cancelled));
}

Reply post_ask(const Json& body, const std::function<bool()>& client_gone) {
  const Json* question = body_field(body, "question");
  // A question that is present, passes non_empty and is not text is refused as not text. Anything
  // else goes on to the trimmed-text check.
  if (question && question->non_empty() && !question->is_string()) {
    return json_reply(error_reply("question must be text"), 400);
  }
  std::string_view trimmed = strip_space(text_of(question));
  if (trimmed.empty()) {
    return json_reply(error_reply("empty question"), 400);
  }
  // The client's departure serves as the cancel test for the tool run.
  return json_reply(run_ask(trimmed, client_gone));
}

}  // namespace vellumark
