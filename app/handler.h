// The request frame. The server makes one Handler per connection; it reads
// one request, answers it through the route tables and closes the
// connection (HTTP/1.0). Endpoints are free functions that give back a
// Reply (api/endpoint.h), which the Handler writes.
//
// Failure convention: an endpoint throws for any failure it does not turn
// into a reply; the connection then ends without one, and the server goes on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "api/endpoint.h"
#include "common/json.h"

namespace vellumark {

class Handler {
 public:
  explicit Handler(boost::asio::ip::tcp::socket socket);

  // Serves the connection's one request.
  void handle();

  // Sends `obj` as an application/json reply with status `code`.
  void _json(const Json& obj, int code = 200);

  // Sends `reply`, then runs its after_sent.
  void send(const Reply& reply);

 private:
  // The request body as JSON; {} when there is none; no value when the
  // length or the bytes cannot be read as JSON text.
  std::optional<Json> _read_body() const;

  Reply handle_get(std::string_view path, std::string_view query);
  Reply handle_post(std::string_view path, const Json& body);
  bool from_this_server() const;

  boost::asio::ip::tcp::socket socket_;
  std::string method_;
  std::string target_;
  std::optional<std::string> host_, origin_;
  std::optional<std::string> content_length_;  // the header as sent
  std::string body_;
  bool length_unreadable_ = false;
};

}  // namespace vellumark
