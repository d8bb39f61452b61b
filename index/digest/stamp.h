// A transcript's stamp: "<mtime seconds>:<size>:<subagent count>:<subagent
// bytes>". A digest is good while its stamp is the transcript's: a pass
// parses again only a transcript whose stamp changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark {

// The stamp of the transcript at `path`, or empty when its status cannot be
// read or it is not a regular file. `may_have_subagents` false (the listing
// showed no folder for them) spares looking for its subagent transcripts.
std::string stamp_of(const std::string& path, bool may_have_subagents = true);

// The stamp's last two fields: "<number of subagent transcripts>:<their total
// size in bytes>".
std::string subagent_stamp(const std::string& path);

// The stamped transcript's modification time in seconds; 0 for an empty
// stamp.
int64_t stamp_mtime(std::string_view stamp);

}  // namespace vellumark
