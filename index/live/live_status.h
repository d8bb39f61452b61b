// Which sessions run at this moment, merged from two sources that Claude Code
// keeps: the live registry (LIVE_DIR/*.json, one object per running session)
// and the agents listing of the `claude` tool.
//
// Registry: each file gives its "sessionId" an entry whose "status", "kind"
// and "name" are copied as present (null and "" included), defaulting to
// "live", "interactive" and null only when absent; a later file for the same
// id replaces the earlier entry in its place. Listing: each element whose
// "sessionId" is a non-empty text not yet in the map adds an entry, status
// from "state" when non-empty, else "status". So the registry wins for a
// session both name, and the first element for an id wins. Files, output and
// elements of other shapes, and a tool that cannot run in time, add nothing.
//
// Nothing is cached: every call reads the registry again and runs the listing
// again (up to its 15 s limit). Takes no lock and writes no shared state, so
// it may run on any request thread at any time.
#pragma once

#include "common/json.h"

namespace vellumark {

// Session id → {status, kind, name}: the registry's ids first, in the order
// of the directory listing, then the ids that only the listing names.
Json live_status();

}  // namespace vellumark
