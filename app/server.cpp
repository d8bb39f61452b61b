#include "app/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/handler.h"
#include "index/indexer.h"
#include "platform/settings.h"
#include "platform/sockets.h"

namespace vellumark {

namespace {

void serve_connection(boost::asio::ip::tcp::socket socket) {
  try {
    Handler(std::move(socket)).handle();
  } catch (...) {
    // The failure convention: the connection ends without a reply.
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
    std::thread(serve_connection, std::move(socket)).detach();
  }
}

}  // namespace vellumark
