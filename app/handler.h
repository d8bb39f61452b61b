// The request frame. The server makes one Handler per connection; it reads
// one request, hands it to the route table (api/routes.h) and closes the
// connection (HTTP/1.0). Endpoints are free functions that give back a
// Reply (api/endpoint.h), which the Handler writes.
//
// Before any body is read, the frame checks who is asking: the peer socket's
// user (platform/peer_user.h), then the Host, Origin and Fetch Metadata
// headers (app/request.h). Reading the request has a deadline, and so does
// each step of writing the reply, so a client that stalls frees its thread.
//
// Failure convention: an endpoint throws for any failure it does not turn
// into a reply; the connection then ends without one, and the server goes on.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "api/endpoint.h"
#include "app/request.h"
#include "common/json.h"

namespace vellumark {

class Handler {
 public:
  explicit Handler(boost::asio::ip::tcp::socket socket);

  // Serves the connection's one request.
  void handle();

  // Answers 503 {"error": "busy"} without reading the request and without
  // waiting on the client, for a connection the server has no room for.
  void turn_away();

  // Sends `reply`, then runs its after_sent.
  void send(const Reply& reply);

 private:
  // Sends `reply` to a request that was not read to its end, then reads
  // and drops what the client still sends for a moment, so that closing
  // does not reset the connection before the client reads the reply.
  void refuse(const Reply& reply);

  bool peer_is_this_user();

  boost::asio::ip::tcp::socket socket_;
};

}  // namespace vellumark
