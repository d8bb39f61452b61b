// GET /api/raw and /api/file: the content of any file the page names.
#pragma once

#include <string_view>

#include "app/handler.h"

namespace vellumark {

void get_raw(Handler& handler, std::string_view query);
void get_file(Handler& handler, std::string_view query);

}  // namespace vellumark
