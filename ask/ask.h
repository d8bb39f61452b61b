// POST /api/ask: the user describes a session in plain words, and `claude`
// (one-shot, Read/Grep/Glob only, in CACHE_DIR) picks sessions from the
// catalog of all sessions. The reply is one of
//   {"error": text}                  the search did not run or failed
//   {"matches": [], "raw": text}     the answer held no readable JSON array
//   {"matches": [object, ...]}       the array's objects naming known sessions
// always with status 200; only a question that is empty (or not text) gets
// 400. The session map is not locked while the tool runs.
#pragma once

#include <functional>
#include <string_view>

#include "api/endpoint.h"
#include "common/json.h"
#include "common/process.h"

namespace vellumark {

// The retrieval prompt with its four fields {question}, {catalog},
// {cache_dir} and {projects_dir}, each standing once.
extern const std::string_view ASK_PROMPT;

// `client_gone`, when set, is asked while the tool runs; once it answers
// true the tool and everything it started are ended at once (no one is left
// to read the answer, and the tool spends tokens while it runs).
Reply post_ask(const Json& body, const std::function<bool()>& client_gone = {});

// Fills ASK_PROMPT for `question` (already trimmed) and the catalog built
// now, runs the one-shot prompt, and reads its run into the ask reply;
// `cancelled` as for post_ask.
Json run_ask(std::string_view question, const std::function<bool()>& cancelled = {});

// The ask reply for one run of the one-shot prompt: time-out, cancelled, tool
// not found (with where it looked), tool not started, failed run (its own
// words, at most 400 characters), or
// the JSON array in the answer ("[" first to "]" last) with its objects kept
// only when their "id" is in the session map now. Output is read as UTF-8, each invalid
// sequence turned into U+FFFD.
Json ask_reply_of(const ProcessResult& run);

}  // namespace vellumark
