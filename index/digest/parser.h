// The transcript parser: one transcript, with its subagent transcripts, into
// a session digest. Reads each file once, one line at a time; writes nothing
// and keeps no state between calls. Lines that are not valid JSON, and values
// of unexpected types, are passed over: nothing in a transcript stops a parse.
//
// The digest's fields, in order, and what each holds: ARCHITECTURE.md,
// "The cache folder".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "index/digest/usage.h"
#include "index/search/text.h"

namespace vellumark {

// The digest of the transcript at `path`; no value when it cannot be opened
// or read to its end. When `search` is given, it is handed every entry read,
// so that the session's search text comes from the same parse; when `usage`
// is, every assistant entry.
std::optional<Json> parse_session(const std::string& path, SearchTextReader* search = nullptr,
                                  UsageTally* usage = nullptr);

}  // namespace vellumark
