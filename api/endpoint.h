// What every endpoint shares: the reply it gives back to the request frame,
// and how it reads a member of a request body. Endpoints are free functions
// from the request's parts to a Reply; the frame writes the reply as one
// HTTP/1.0 response.
//
// Failure convention: an endpoint throws for any failure it does not turn
// into a reply; the connection then ends without one, and the server goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"

namespace vellumark {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A reply owns what it sends, so it moves but is not copied.
struct Reply {
  // Empty braces let designated initializers leave any member out.
  int code = 200;
  std::string content_type{};
  std::string body{};
  // Texts the body goes on with, in order, sent as they are: a text kept for
  // many replies (the list of every session) is not copied into each.
  std::vector<std::shared_ptr<const std::string>> shared{};
  HeaderList headers{};                // sent after Content-Type and Content-Length
  std::function<void()> after_sent{};  // runs once the reply is written, if set
  // When open, the reply ends with `file_length` bytes read from this file,
  // copied a chunk at a time rather than held whole.
  UniqueFd file{};
  std::uint64_t file_length = 0;
};

// `obj` in the JSON writing form as an application/json reply.
Reply json_reply(const Json& obj, int code = 200);

// {"error": text} as an application/json reply.
Reply error_reply(std::string_view text, int code);

// The member `key` of a request body (null when absent). A body that is valid
// JSON but not an object is a failure of the request.
const Json* body_field(const Json& body, std::string_view key);

}  // namespace vellumark
