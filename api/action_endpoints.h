// POST /api/resume, /api/reveal, /api/open, /api/reindex and /api/quit.
#pragma once

#include "app/handler.h"

namespace vellumark {

void post_resume(Handler& handler, const Json& body);
void post_reveal(Handler& handler, const Json& body);
void post_open(Handler& handler, const Json& body);
void post_reindex(Handler& handler);
void post_quit(Handler& handler);

}  // namespace vellumark
