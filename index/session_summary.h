// A session's list-view record, as INDEX keeps it: in its written form, which
// every list reply sends as it is, so that neither a list nor a warm start
// builds one JSON value per session. A reader that needs more than the
// record's "ended" parses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

namespace vellumark {

struct SessionSummary {
  std::string text;   // the record in the written form
  std::string ended;  // its "ended" when that is text, else empty
};

using Summary = std::shared_ptr<const SessionSummary>;

// The list-view record cut from a session digest.
Json summary_of(const Json& digest);

Summary make_summary(const Json& record);

// The record as a value again.
Json summary_json(const SessionSummary& summary);

// `summaries` as one JSON array in the written form, appended to `out`.
void write_summaries(std::string& out, const std::vector<Summary>& summaries);

}  // namespace vellumark
