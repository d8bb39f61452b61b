// The digest files: CACHE_DIR/<id>.json, one per session, the digest with the
// stamp of the transcript it was made from ("_stamp"). Written by the pass
// alone, whole and in one step; read by the pass, the session endpoints and
// the conversation reader.
//
// A digest that could not be written (a read-only or full cache) is
// remembered instead, with its transcript's path, under a lock of its own:
// the pass does not parse that transcript again until its stamp changes, and
// the session can still be opened (unstored_digest).
//
// A change of the parser's rules leaves every stamp as it was, so the rules
// the digests were written by are named apart, in CACHE_DIR/.digest-format
// (kDigestFormat). A pass that finds another number there, or none (a cache
// from before the file), trusts no digest file and no stored summary, and
// writes the number once it has stored every digest again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "index/digest/summary.h"

namespace vellumark {

// Raised whenever a digest of an unchanged transcript would come out
// differently. 2: a commit's here-document body is its message.
inline constexpr std::string_view kDigestFormat = "2";

inline constexpr std::string_view kDigestStore = "digests";

// CACHE_DIR/<id>.json
std::string digest_path(std::string_view id);

// Whether CACHE_DIR/.digest-format names kDigestFormat, or this process
// passed over every transcript under kDigestFormat since the file was last
// as it is (see mark_digests_current).
bool digests_current();

// For a pass that parsed every transcript under kDigestFormat. When it
// stored every digest, CACHE_DIR/.digest-format is made to name it. Else
// (or when that file cannot be written) only this process knows: a digest
// file left of other rules is trusted by no other process, while here the
// digest remembered unstored takes its place.
void mark_digests_current(bool all_stored);

// The digest in `file` when its stamp is `stamp`, else none; only the members
// that feed the summary are kept. `found`: whether a digest file was there at
// all (one that cannot be read counts as there).
std::optional<Json> stored_digest(const std::string& file, const std::string& stamp, bool& found);

// Writes session `id`'s digest, whose transcript is `path` at `stamp`, to its
// file. False when it could not: the session is then remembered with
// `summary` until a digest of it is stored, and the failure is told to
// common/write_trouble.h as the store kDigestStore.
bool store_digest(const std::string& id, const std::string& path, const std::string& stamp, const Json& digest,
                  const Summary& summary);

// The summary remembered for session `id` when its digest could not be stored
// and its transcript is still `path` at `stamp`; else none.
std::optional<Summary> unstored_summary(const std::string& id, const std::string& path, const std::string& stamp);

// For a session whose digest file could not be stored by the last pass that
// parsed it: its digest, parsed now, with "_stamp". No value for any other
// session, or when its transcript can no longer be read.
std::optional<Json> unstored_digest(const std::string& id);

// The transcript session `id`'s digest is made from: the one remembered for
// an unstored digest, else the one its digest file names. None when neither
// names one.
std::optional<std::string> digest_transcript(std::string_view id);

}  // namespace vellumark
