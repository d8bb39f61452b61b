// POST /api/resume, /api/resume-command, /api/reveal, /api/open,
// /api/reindex and /api/quit. Every reply has status 200, except that an id,
// cwd or path holding NUL, which no program can be given whole, gets 404
// {"error": "not found"}.
#pragma once

#include "api/endpoint.h"

namespace vellumark {

// {"id": text, "cwd": text (HOME when empty or absent), "fork": any}: runs
// the resume command line in a new terminal window; {"ok": bool, "err": text}
// as the desktop reports it, or {"ok": false, "err": naming the folder} when
// the folder does not exist. An id or cwd that is not text fails the request.
Reply post_resume(const Json& body);

// The same body as for resume: {"command": the resume command line that
// resume would run}, so that the page copies exactly that line. Runs nothing.
// A body that is no object, or whose id or cwd is not text, is answered 400
// {"error": what is wrong}.
Reply post_resume_command(const Json& body);

// {"path": text}: reveals or opens the path on the desktop; {"ok", "err"} as
// for resume, and reveal answers {"ok": false, "err": naming the path} when
// nothing is there. A path that is not text fails the request.
Reply post_reveal(const Json& body);
Reply post_open(const Json& body);

// Starts an index pass in the background unless one is running; {"ok": true}.
Reply post_reindex();

// {"ok": true}; the process ends with status 0 about 0.3 s after the reply.
Reply post_quit();

}  // namespace vellumark
