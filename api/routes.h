// Which endpoint answers a request. The frame (app/handler.h) reads a
// request, checks who sends it and decodes its body; it then hands the parts
// here, so that everything it knows of HTTP stays in the frame and every
// route of the server is listed in one table (routes.cpp).
//
// Failure convention: as every endpoint's (api/endpoint.h): a failure not
// turned into a reply is thrown, and the connection ends without one.
#pragma once

#include <functional>
#include <string_view>

#include "api/endpoint.h"
#include "common/json.h"

namespace vellumark {

// A request as the frame has read and checked it.
struct Request {
  std::string_view method;  // "GET" or "POST"
  std::string_view path, query;
  const Json* body = nullptr;  // a POST's body, valid JSON
  // True once the client has closed its side: an endpoint that runs long
  // asks it, to stop work no one waits for. Never waits.
  std::function<bool()> client_gone{};
};

// The reply of the endpoint that the request's method and path name, or 404
// {"error": "not found"} when none does.
Reply route(const Request& request);

}  // namespace vellumark
