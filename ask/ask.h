// POST /api/ask: sessions picked by `claude` from a catalog of all sessions.
#pragma once

#include "app/handler.h"

namespace vellumark {

void post_ask(Handler& handler, const Json& body);

}  // namespace vellumark
