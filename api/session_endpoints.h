// GET /api/sessions, /api/status and /api/session/<id>.
#pragma once

#include <string_view>

#include "app/handler.h"

namespace vellumark {

void get_sessions(Handler& handler);
void get_status(Handler& handler);
void get_session(Handler& handler, std::string_view path);

}  // namespace vellumark
