#include "app/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/handler.h"
#include "common/loopback.h"
#include "common/unique_fd.h"
#include "index/digest/pass.h"
#include "platform/settings.h"
#include "platform/sockets.h"

namespace vellumark {

namespace {

// Connections served at once. Each holds a thread and a descriptor; past
// this many, a connection is turned away at once rather than left waiting.
constexpr int kMaxConnections = 256;
std::atomic<int> connections{0};

void serve_connection(std::unique_ptr<boost::asio::ip::tcp::socket> socket) {
  try {
    Handler(std::move(*socket)).handle();
  } catch (...) {
    // The failure convention: the connection ends without a reply.
  }
  connections.fetch_sub(1);
}

// Serves the connection on a thread of its own, or turns it away when the
// server is full or no thread can be had (under a process limit).
void start_connection(boost::asio::ip::tcp::socket socket) {
  // The socket is handed to the thread only once it runs: a thread that
  // fails to start would otherwise close it unanswered.
  auto connection = std::make_unique<boost::asio::ip::tcp::socket>(std::move(socket));
  if (connections.fetch_add(1) < kMaxConnections) {
    try {
      std::thread([handed = connection.get()] {
        serve_connection(std::unique_ptr<boost::asio::ip::tcp::socket>(handed));
      }).detach();
      static_cast<void>(connection.release());  // the thread owns it now
      return;
    } catch (const std::system_error&) {
      // No thread: turned away below.
    }
  }
  connections.fetch_sub(1);
  try {
    Handler(std::move(*connection)).turn_away();
  } catch (...) {
    // Closing the connection is all that is left.
  }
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
  namespace ip = boost::asio::ip;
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

  std::thread(index_all_quietly).detach();
  std::thread(refresher).detach();
  std::printf("Vellumark \xE2\x86\x92 %s\n", URL);
  std::fflush(stdout);
  // Listening only once the banner is out: a client that finds the port
  // open (a script, a test) can read the banner already. The bind above
  // has told a taken port.
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return cannot_listen(ec);
  if (on_serving) on_serving();

  while (true) {
    int fd = accept_connection(acceptor.native_handle());
    if (fd < 0) {
      // Running out of descriptors is passing; anything else ends serving.
      if (errno == EMFILE || errno == ENFILE || errno == ECONNABORTED || errno == EINTR ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return ServeEnd::failed;
    }
    ip::tcp::socket socket(io);
    socket.assign(ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    start_connection(std::move(socket));
  }
}

}  // namespace vellumark
