// The real `vellumark` executable, run as a child with HOME set to a test's
// folder, and a small HTTP/1.0 client to talk to it. The server is killed
// and reaped when the ServerProcess goes away, so no test leaves one behind.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::testing {

struct HttpReply {
  int status = 0;          // 0: the connection ended without a reply
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;         // everything received
};

// A connection to 127.0.0.1:4747 whose reads give up after `read_seconds`,
// so that no test waits forever on a server that never answers; -1 when
// none can be made.
int connect_to_server(double read_seconds = 60);

// Asks for `target`, a reply far larger than the socket buffers (a big
// file), and leaves it unread once it has begun, so that the server's thread
// for it stays busy writing until the connection closes or the write stalls
// for long. The connection, or -1 when no reply began.
int stall_reply(std::string_view target);

// Everything received on `fd` until the server closes it or a read gives up.
std::string read_to_end(int fd);

// Sends one request to 127.0.0.1:4747 and reads the reply to its end.
HttpReply http_request(std::string_view method, std::string_view target,
                       std::string_view body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
HttpReply http_get(std::string_view target);
HttpReply http_post(std::string_view target, std::string_view body);

// True when something accepts connections on 127.0.0.1:4747.
bool port_open();

// Binds 127.0.0.1:4747 with the address-reuse option, as the server does,
// and listens when `listening`. The descriptor, or -1 when the port cannot
// be had.
int hold_port(bool listening);

struct ServerProcess {
  int pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;

  // Starts the executable with HOME=home and the given extra arguments and
  // environment ("NAME=value"; a PATH given here replaces the inherited one).
  ServerProcess(const std::string& home, const std::vector<std::string>& args = {},
                const std::vector<std::string>& env = {},
                const std::string& executable = VELLUMARK_EXE);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the port answers; false after `seconds`.
  bool wait_until_serving(double seconds = 20) const;

  // Waits until GET /api/status shows a finished pass.
  bool wait_until_indexed(double seconds = 60) const;

  // Waits until the search index has caught up with the pass too (a search
  // reply says "complete": the index is written after the pass publishes
  // its digests); false after `seconds`.
  bool wait_until_searchable(double seconds = 60) const;

  // Waits for the process to end; its exit status, or -1 after `seconds`.
  int wait_for_exit(double seconds = 10);

  // Everything the server printed so far on standard output.
  std::string output();
  std::string error_output();

 private:
  std::string captured_, captured_errors_;
};

}  // namespace vellumark::testing
