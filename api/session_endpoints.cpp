#include "api/session_endpoints.h"

#include "index/indexer.h"

namespace vellumark {

// Built out with live status; until then these fall to "not found".
void get_sessions(Handler& handler) { handler._json(Json(JsonObject{{"error", Json("not found")}}), 404); }

void get_status(Handler& handler) { handler._json(progress_json()); }

void get_session(Handler& handler, std::string_view) {
  handler._json(Json(JsonObject{{"error", Json("not found")}}), 404);
}

}  // namespace vellumark
