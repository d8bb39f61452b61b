#include "ask/ask.h"

namespace vellumark {

// Not built yet: falls to "not found".
void post_ask(Handler& handler, const Json&) {
  handler._json(Json(JsonObject{{"error", Json("not found")}}), 404);
}

}  // namespace vellumark
