// GET /api/raw and /api/file: the content of any file the page names, by
// the query's "path" (no restriction to a folder: reading the file the page
// names is the whole job). A file that cannot be opened or read gets 404
// {"error": "[Errno <n>] <system text>"}, followed by ": '<path>'" when the
// open failed. Only regular files are served: a directory fails as EISDIR,
// any other kind (a FIFO, a device, a socket) as EPERM; a path holding NUL
// as ENOENT.
#pragma once

#include <string_view>

#include "api/endpoint.h"

namespace vellumark {

// The file's bytes, with the media type its extension names and a sandbox
// Content-Security-Policy, so that a served page runs in an origin of its own.
// Past its first 64 KiB the file is copied to the connection as it is
// written, up to the size it had when opened.
Reply get_raw(std::string_view query);

// {"content": the file's start decoded as text (invalid UTF-8 repaired, CR LF
// and lone CR as LF), at most 200,000 code points, "truncated": whether that
// limit cut it}.
Reply get_file(std::string_view query);

}  // namespace vellumark
