// A transcript's stamp: "<mtime seconds>:<size>:<subagent count>:<subagent
// bytes>". A digest is good while its stamp is the transcript's: a pass
// parses again only a transcript whose stamp changed.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vellumark {

// The stamp of the transcript at `path`, or empty when its status cannot be
// read or it is not a regular file. `may_have_subagents` false (the listing
// showed no folder for them) spares looking for its subagent transcripts.
std::string stamp_of(const std::string& path, bool may_have_subagents = true);

// The same from the transcript's status, `st`, already read: for the pass,
// which reads it relative to the open folder, sparing the walk of the whole
// path that a stat by path makes.
std::string stamp_from(const struct stat& st, const std::string& path, bool may_have_subagents);

// The stamp's last two fields: "<number of subagent transcripts>:<their total
// size in bytes>".
std::string subagent_stamp(const std::string& path);

}  // namespace vellumark
