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
#include <system_error>
#include <thread>

#include "app/handler.h"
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
      connection.release();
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

}  // namespace

void serve() {
  std::thread(index_all_quietly).detach();
  std::thread(refresher).detach();
  std::printf("Vellumark \xE2\x86\x92 %s\n", URL);
  std::fflush(stdout);

  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  boost::system::error_code ec;
  ip::tcp::acceptor acceptor(io);
  ip::tcp::endpoint endpoint(ip::make_address_v4("127.0.0.1"), PORT);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return;
  // Child processes (terminals, opened applications) must not inherit the
  // port or a connection: they could outlive the server and hold them.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  while (true) {
    int fd = accept_connection(acceptor.native_handle());
    if (fd < 0) {
      // Running out of descriptors is passing; anything else ends serving.
      if (errno == EMFILE || errno == ENFILE || errno == ECONNABORTED || errno == EINTR ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return;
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
