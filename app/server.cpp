#include "app/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/handler.h"
#include "common/loopback.h"
#include "common/thread_group.h"
#include "common/unique_fd.h"
#include "index/digest/pass.h"
#include "platform/peer_user.h"
#include "platform/settings.h"
#include "platform/sockets.h"

namespace vellumark {

namespace {

namespace ip = boost::asio::ip;

// Requests served at once. Each holds a thread and a descriptor; past this
// many, a request is answered 503 at once rather than left waiting.
constexpr int kMaxServed = 256;
std::atomic<int> served{0};

// Connections taken from the listener in one turn of the event loop, so
// that a burst of them does not hold up the heads already coming in.
constexpr int kAcceptTurn = 64;

// The accepting end of the event loop; its thread alone touches it.
struct Listener {
  boost::asio::io_context& io;
  ip::tcp::acceptor& acceptor;
  boost::asio::steady_timer pause;  // after an accept that failed for want of room
  int awaited = 0;                  // connections whose request head is being read
  // Half the descriptors the process may open, so that a crowd of idle
  // connections leaves room for the files the server reads.
  int most_awaited;
  bool failed = false;
};

void serve_request(const std::shared_ptr<Handler>& handler) {
  try {
    handler->handle();
  } catch (...) {
    // The failure convention: the connection ends without a reply.
  }
}

// Serves a request whose head is in on a thread of its own, or turns it
// away when the server is full. With no thread to be had (under a limit on
// the user's processes) and no other request in hand, the event loop
// serves it itself: a server held to one thread still answers, one request
// at a time.
void start_request(const std::shared_ptr<Handler>& handler) {
  int in_hand = served.fetch_add(1);
  if (in_hand < kMaxServed && start_detached([handler] {
        serve_request(handler);
        served.fetch_sub(1);
      })) {
    return;
  }
  if (in_hand == 0) {
    serve_request(handler);
    served.fetch_sub(1);
    return;
  }
  served.fetch_sub(1);
  try {
    handler->turn_away();
  } catch (...) {
    // Closing the connection is all that is left.
  }
}

// Starts reading the head of a connection the peer check let in.
void start_connection(Listener& listener, int fd) {
  boost::system::error_code ec;
  ip::tcp::socket socket(listener.io);
  socket.assign(ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto handler = std::make_shared<Handler>(std::move(socket));
  if (listener.awaited >= listener.most_awaited) {
    handler->turn_away();
    return;
  }
  ++listener.awaited;
  Handler::read_head(std::move(handler), [&listener](std::shared_ptr<Handler> ready) {
    --listener.awaited;
    if (ready) start_request(ready);
  });
}

void accept_connections(Listener& listener);

void wait_for_connections(Listener& listener) {
  listener.acceptor.async_wait(ip::tcp::acceptor::wait_read, [&listener](const boost::system::error_code& ec) {
    if (ec) {
      listener.failed = true;
      listener.io.stop();
      return;
    }
    accept_connections(listener);
  });
}

// Takes the connections waiting on the listener. Another user's is closed
// at once, before a byte of it is read, and takes no room.
void accept_connections(Listener& listener) {
  for (int taken = 0; taken < kAcceptTurn; ++taken) {
    int fd = accept_connection(listener.acceptor.native_handle());
    if (fd >= 0) {
      if (peer_is_this_user(fd)) {
        start_connection(listener, fd);
      } else {
        ::close(fd);
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    // Running out of descriptors or memory is passing; anything else ends
    // serving.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      listener.pause.expires_after(std::chrono::milliseconds(10));
      listener.pause.async_wait([&listener](const boost::system::error_code&) { wait_for_connections(listener); });
      return;
    }
    listener.failed = true;
    listener.io.stop();
    return;
  }
  wait_for_connections(listener);
}

// With no thread for the index, the event loop runs the refresher's turns
// between requests, a pass holding the requests up while it runs.
void refresh_on_loop(boost::asio::steady_timer& timer, RefreshWatch& refresh) {
  timer.expires_after(kLookEvery);
  timer.async_wait([&timer, &refresh](const boost::system::error_code&) {
    refresh_turn(refresh);
    refresh_on_loop(timer, refresh);
  });
}

int half_the_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 1 << 20));
}

// Whether what holds the port is a Vellumark: its status answers as ours
// does. Bounded by a second each way, so another program that never answers
// holds the start up no longer.
bool vellumark_holds_port() {
  UniqueFd probe(stream_socket());
  if (!probe.is_open()) return false;
  timeval limit{1, 0};
  ::setsockopt(probe.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(probe.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback_address(PORT);
  if (::connect(probe.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::string request = "GET /api/status HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(PORT) + "\r\n\r\n";
  if (send_without_sigpipe(probe.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buffer[4096];
  while (reply.size() < 65536) {
    ssize_t n = ::recv(probe.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply.starts_with("HTTP/1.0 200 ") && reply.find("\r\n\r\n{\"done\": ") != std::string::npos;
}

ServeEnd cannot_listen(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::address_in_use) {
    if (vellumark_holds_port()) {
      std::fprintf(stderr, "vellumark: a Vellumark already serves %s\n", URL);
      return ServeEnd::already_served;
    }
    std::fprintf(stderr, "vellumark: port %d of 127.0.0.1 is taken by another program\n", PORT);
  } else {
    std::fprintf(stderr, "vellumark: cannot listen on 127.0.0.1:%d: %s\n", PORT, ec.message().c_str());
  }
  return ServeEnd::port_unusable;
}

}  // namespace

ServeEnd serve(const std::function<void()>& on_serving) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  ip::tcp::acceptor acceptor(io);
  ip::tcp::endpoint endpoint(ip::make_address_v4("127.0.0.1"), PORT);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return cannot_listen(ec);
  // Child processes (terminals, opened applications) must not inherit the
  // port or a connection: they could outlive the server and hold them.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  boost::asio::steady_timer refresh_timer(io);
  std::optional<RefreshWatch> refresh;
  if (!start_detached(index_and_refresh)) refresh = start_watching();
  std::printf("Vellumark \xE2\x86\x92 %s\n", URL);
  std::fflush(stdout);
  // Listening only once the banner is out: a client that finds the port
  // open (a script, a test) can read the banner already. The bind above
  // has told a taken port.
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return cannot_listen(ec);
  if (on_serving) on_serving();

  acceptor.non_blocking(true, ec);
  if (ec) return ServeEnd::failed;
  Listener listener{.io = io, .acceptor = acceptor, .pause = boost::asio::steady_timer(io),
                    .most_awaited = half_the_descriptors()};
  if (refresh) {
    boost::asio::post(io, [&] {
      index_all_quietly();
      refresh_on_loop(refresh_timer, *refresh);
    });
  }
  wait_for_connections(listener);
  io.run();
  return ServeEnd::failed;
}

}  // namespace vellumark
