// The request frame. The server makes one Handler per connection, once it
// knows the peer socket is its own user's (platform/peer_user.h); the
// Handler reads one request, hands it to the route table (api/routes.h) and
// closes the connection (HTTP/1.0). Endpoints are free functions that give
// back a Reply (api/endpoint.h), which the Handler writes.
//
// The request's head is read on the server's event loop, so a connection
// that sends nothing holds no thread; the rest is served on a thread. Before
// any body is read, the frame checks the Host, Origin and Fetch Metadata
// headers (app/request.h). Reading the request has a deadline, and so does
// each step of writing the reply, so a client that stalls frees its thread.
//
// Failure convention: an endpoint throws for any failure it does not turn
// into a reply; the connection then ends without one, and the server goes on.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <memory>

#include "api/endpoint.h"
#include "app/request.h"
#include "common/json.h"

namespace vellumark {

class Handler {
 public:
  explicit Handler(boost::asio::ip::tcp::socket socket);

  // Reads the request's head on the event loop that runs the socket's
  // I/O, without a thread of its own, within the read deadline; then calls
  // `done` there, with the handler when there is a request to serve, with
  // none when the client sent no whole head in time or the connection
  // failed (it is closed once the handler goes).
  static void read_head(std::shared_ptr<Handler> handler,
                        std::function<void(std::shared_ptr<Handler>)> done);

  // Serves the request whose head is read, on any thread.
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

  boost::asio::ip::tcp::socket& socket() { return stream_.socket(); }

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  RequestParser parser_;
  boost::beast::error_code head_error_;  // how reading the head ended
};

}  // namespace vellumark
