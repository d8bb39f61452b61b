// The sessions as the terminal commands see them: the session map after a warm pass,
// read straight from the cache folder, whether or not a server runs. Two
// processes may pass at once; the pass's own rules (digests replaced whole,
// SQLite's locking for the search index) keep the cache whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/digest/summary.h"

namespace vellumark {

struct SessionRecord {
  std::string id, cwd, ended, title;
  Summary summary;  // the list-view record, as /api/summaries sends it
};

// A --project value as sessions record folders: absolute ("." is the
// current folder), without "." or ".." steps or a trailing "/"; empty for
// none.
std::string project_folder(std::string_view given);

// Brings the digests and the search index up to date with the transcripts.
void refresh_sessions();

// The session map's sessions in folder `project` (all when empty), newest first; a
// session without an end comes last.
std::vector<SessionRecord> newest_sessions(std::string_view project = {});

// The sessions in the session map that `ids` names, by id.
std::unordered_map<std::string, SessionRecord> sessions_named(const std::vector<std::string>& ids);

// The session whose id is `id`; else every session whose id begins with
// it, newest first.
std::vector<SessionRecord> sessions_by_id(std::string_view id);

// The one session `id` names, whole or as the start of its id; none when it
// names none or several, with the reason (and the sessions it names) printed
// on standard error as `command`'s.
std::optional<SessionRecord> one_session(std::string_view id, std::string_view command);

}  // namespace vellumark
