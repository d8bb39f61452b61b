#include "api/file_endpoints.h"

namespace vellumark {

// Not built yet: these fall to "not found".
void get_raw(Handler& handler, std::string_view) {
  handler._json(Json(JsonObject{{"error", Json("not found")}}), 404);
}
void get_file(Handler& handler, std::string_view) {
  handler._json(Json(JsonObject{{"error", Json("not found")}}), 404);
}

}  // namespace vellumark
