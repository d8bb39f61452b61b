#include "api/action_endpoints.h"

namespace vellumark {

// Not built yet: these fall to "not found".
namespace {
void not_yet(Handler& handler) { handler._json(Json(JsonObject{{"error", Json("not found")}}), 404); }
}  // namespace

void post_resume(Handler& handler, const Json&) { not_yet(handler); }
void post_reveal(Handler& handler, const Json&) { not_yet(handler); }
void post_open(Handler& handler, const Json&) { not_yet(handler); }
void post_reindex(Handler& handler) { not_yet(handler); }
void post_quit(Handler& handler) { not_yet(handler); }

}  // namespace vellumark
