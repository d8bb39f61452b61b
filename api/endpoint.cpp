/*
 * Builds application/json replies, error replies among them, and reads one member of a request
 * body.
 */
#include "api/endpoint.h"

#include <stdexcept>

namespace vellumark {

Reply json_reply(const Json& obj, int code) {
  return Reply{.code = code, .content_type = "application/json", .body = to_json_text(obj)};
}

Reply error_reply(std::string_view text, int code) {
  return json_reply(Json(JsonObject{{"error", Json(std::string(text))}}), code);
}

const Json* body_field(const Json& body, std::string_view key) {
  // A body such as an array or a number fails the whole request instead of reading as having no
  // members.
  if (!body.is_object()) throw std::invalid_argument("request body is not an object");
  return body.get(key);
}

}  // namespace vellumark
