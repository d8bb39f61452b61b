// A session's list-view record, as the session map keeps it: in its written form, which
// every list reply sends as it is, so that neither a list nor a warm start
// builds one JSON value per session. A reader that needs more than the
// record's "ended" parses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vellumark {

struct SessionSummary {
  std::string_view text;  // the record in the written form, within `storage`
  std::string ended;      // its "ended" when that is text, else empty
  // Holds `text`, alone or with the records of others read with it.
  std::shared_ptr<const std::string> storage;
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
