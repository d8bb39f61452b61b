#include "app/handler.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "api/routes.h"
#include "platform/sockets.h"

namespace vellumark {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback client sends its request at once: a few seconds is plenty
// for the head, and as much again for a body of at most kBodyLimit.
constexpr auto kReadTime = std::chrono::seconds(5);
// Writing may take long for a large file, but not without progress.
constexpr auto kWriteStall = std::chrono::seconds(30);
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kChunk = 64 * 1024;

// Waits until `fd` is ready for `events`; false once `deadline` passes.
bool wait_until_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int n = ::poll(&entry, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Writes all of `bytes`; false when the client stops taking them for
// kWriteStall or the connection fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait_until_ready(fd, POLLOUT, Clock::now() + kWriteStall)) return false;
    ssize_t n = send_without_sigpipe(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies `length` bytes of the file `fd` to the connection, a chunk at a
// time; false when the file ends early or either side fails (the client
// then sees the body cut short of its Content-Length).
bool write_file(int socket_fd, int fd, std::uint64_t length) {
  std::string chunk(kChunk, '\0');
  while (length > 0) {
    ssize_t n = ::read(fd, chunk.data(), static_cast<size_t>(std::min<std::uint64_t>(kChunk, length)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write_all(socket_fd, std::string_view(chunk.data(), static_cast<size_t>(n)))) return false;
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether the client at the other end of `fd` has closed its side: a peek
// that finds the end of the stream, or a reset. Never waits.
bool peer_closed(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The reply's status line and headers: HTTP/1.0, the standard reason
// phrase, and exactly the headers given.
std::string head_of(const Reply& reply) {
  std::string head = "HTTP/1.0 " + std::to_string(reply.code) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.code))) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  std::uint64_t length = reply.body.size() + reply.file_length;
  for (const auto& text : reply.shared) length += text->size();
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// The connection's socket, read against a deadline, for Beast's parser.
struct DeadlineStream {
  boost::asio::ip::tcp::socket& socket;
  Clock::time_point deadline;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (!wait_until_ready(socket.native_handle(), POLLIN, deadline)) {
      ec = beast::error::timeout;
      return 0;
    }
    return socket.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

}  // namespace

Handler::Handler(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) { set_header_limits(parser_); }

void Handler::read_head(std::shared_ptr<Handler> handler, std::function<void(std::shared_ptr<Handler>)> done) {
  Handler& self = *handler;
  self.stream_.expires_after(kReadTime);
  http::async_read_header(self.stream_, self.buffer_, self.parser_,
                          [handler = std::move(handler), done = std::move(done)](beast::error_code ec, size_t) mutable {
                            handler->stream_.expires_never();
                            // A head too large is answered 431; one whose length cannot be read
                            // is still answered. Anything else ends the connection unanswered.
                            if (ec && ec != http::error::bad_content_length && ec != http::error::header_limit) {
                              handler.reset();
                            } else {
                              handler->head_error_ = ec;
                            }
                            done(std::move(handler));
                          });
}

void Handler::handle() {
  if (head_error_ == http::error::header_limit) {
    refuse(error_reply("request header fields too large", 431));
    return;
  }
  bool length_unreadable = head_error_ == http::error::bad_content_length;
  RequestHead head = request_head(parser_, length_unreadable);
  if (head.method != "GET" && head.method != "POST") {
    refuse(Reply{.code = 501,
                 .content_type = "text/html;charset=utf-8",
                 .body = head.method == "HEAD" ? "" : "<html><body><h1>501 Not Implemented</h1></body></html>"});
    return;
  }
  auto [path, query] = split_target(head.target);
  if (!from_this_server(head, path)) {
    refuse(error_reply("forbidden", 403));
    return;
  }
  std::string body;
  if (!length_unreadable && !parser_.is_done()) {
    if (parser_.content_length().value_or(0) > kBodyLimit) {
      refuse(error_reply("request body too large", 413));
      return;
    }
    parser_.body_limit(kBodyLimit);  // a chunked body is held to it as it comes
    DeadlineStream stream{socket(), Clock::now() + kReadTime};
    beast::error_code ec;
    http::read(stream, buffer_, parser_, ec);
    if (ec == http::error::body_limit) {
      refuse(error_reply("request body too large", 413));
      return;
    }
    if (ec) return;
    body = std::move(parser_.get().body());
  }

  int fd = socket().native_handle();
  Request request{.method = head.method, .path = path, .query = query, .client_gone = [fd] { return peer_closed(fd); }};
  std::optional<Json> json;
  if (head.method == "POST") {
    json = request_json(head, body);
    if (!json) {
      send(error_reply("bad json", 400));
      return;
    }
    request.body = &*json;
  }
  send(route(request));
}

void Handler::send(const Reply& reply) {
  int fd = socket().native_handle();
  bool written = write_all(fd, head_of(reply)) && write_all(fd, reply.body);
  for (const auto& text : reply.shared) written = written && write_all(fd, *text);
  if (!written || (reply.file.is_open() && !write_file(fd, reply.file.fd, reply.file_length))) {
    throw std::runtime_error("the reply could not be written whole");
  }
  if (reply.after_sent) {
    ::shutdown(fd, SHUT_WR);  // the reply is whole: the client need not wait for what runs after it
    reply.after_sent();
  }
}

void Handler::refuse(const Reply& reply) {
  send(reply);
  int fd = socket().native_handle();
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kDrainTime;
  char sink[4096];
  while (wait_until_ready(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

void Handler::turn_away() {
  Reply busy = error_reply("busy", 503);
  std::string reply = head_of(busy) + busy.body;
  int fd = socket().native_handle();
  // Closing with unread bytes would reset the connection and lose the
  // reply, so what has come of the request so far is dropped first.
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  send_without_sigpipe(fd, reply.data(), reply.size(), MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace vellumark
