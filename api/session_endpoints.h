// GET /api/sessions, /api/status and /api/session/<id>, and beside them the
// routes that let the page show the list and a session without waiting on
// the listing of running sessions (which can take seconds): /api/summaries,
// /api/live and /api/digest/<id>. They change nothing.
#pragma once

#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

// {"sessions": [summary, ...] in the session map's order, "live": the live status map,
// "progress": the progress record}.
Reply get_sessions();

// {"sessions": as get_sessions, "progress": the progress record,
// "projectsDir": the folder the transcripts are read from}; no live status.
// With "first=N" in the query: only the N summaries with the latest
// "ended", newest first, and "total": the number of all, after "sessions";
// so the page can paint its first screen before the whole list has come.
Reply get_summaries(std::string_view query);

// {"live": the live status map}.
Reply get_live();

// The progress record.
Reply get_status();

// The digest of the session named by the last segment of `path` (taken as
// it is, undecoded), with each written and edited path's count and present
// file facts, and "live": its live status entry or null. 404 {"error":
// "not indexed"} when it has no digest file; a digest file that cannot be
// read fails the request. A session whose digest file the pass could not
// store is parsed from its transcript (unstored_digest).
Reply get_session(std::string_view path);

// As get_session, without the "live" member.
Reply get_digest(std::string_view path);

}  // namespace vellumark
