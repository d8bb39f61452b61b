// GET /api/sessions, /api/status and /api/session/<id>. They change nothing.
#pragma once

#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

// {"sessions": [summary, ...] in INDEX order, "live": the live status map,
// "progress": the progress record}.
Reply get_sessions();

// The progress record.
Reply get_status();

// The digest of the session named by the last segment of `path` (taken as
// it is, undecoded), with each written and edited path's count and present
// file facts, and "live": its live status entry or null. 404 {"error":
// "not indexed"} when it has no digest file; a digest file that cannot be
// read fails the request. A session whose digest file the indexer could not
// store is parsed from its transcript (unstored_digest).
Reply get_session(std::string_view path);

}  // namespace vellumark
