// The temporaries that replace_file leaves in the cache folder when its
// process is killed half-way through a write: ".<name>.<pid>.<n>.tmp".
#pragma once

namespace vellumark {

// Removes those of CACHE_DIR left by a process that no longer runs, or by
// this one (its pass is the only writer, and it has written all it will).
// Only a killed process leaves them, so the work is done once a process for
// each cache folder; later calls for the same folder return at once. Called
// by the running pass alone, at its end, so that nothing waits for it.
void remove_stale_temporaries();

}  // namespace vellumark
