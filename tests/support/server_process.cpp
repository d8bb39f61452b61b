/*
 * Drives the server under test from the test process: it starts the server with posix_spawn and
 * pipes for its output, waits for it to serve, index or exit, and speaks HTTP/1.0 to it on the
 * loopback PORT. Each request opens a fresh connection, sends the whole request, reads until the
 * server closes, then splits the raw reply into status, headers and body. The wait helpers poll
 * every 20 ms against a deadline and give false only once the time is up. Output is gathered by
 * nonblocking reads that append to captured_ and captured_errors_, so each call returns everything
 * read so far.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/loopback.h"
#include "common/process.h"
#include "platform/settings.h"
#include "platform/sockets.h"

extern char** environ;

namespace vellumark::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int connect_to_server(double read_seconds) {
  int fd = stream_socket();
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(read_seconds);
  limit.tv_usec = static_cast<suseconds_t>((read_seconds - static_cast<double>(limit.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback_address(PORT);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and waits for the first byte of its reply, so the server has surely started
// writing, then hands back the connection unread; -1 on any failure.
int stall_reply(std::string_view target) {
  int fd = stream_socket();
  // Set before connect so that the small window is the one the connection starts with.
  int room = 4096;  // a small window, so that the server's side stays small too
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback_address(PORT);
  std::string request = "GET " + std::string(target) + " HTTP/1.0\r\n\r\n";
  char first;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send_without_sigpipe(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
      ::recv(fd, &first, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends at the peer's close, an error or the receive timeout alike, without telling which.
std::string read_to_end(int fd) {
  std::string received;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

namespace {

// Leaves status, headers and body as they were when the raw reply has no blank line ending its
// head.
void parse_reply(HttpReply& reply) {
  size_t head_end = reply.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::string head = reply.raw.substr(0, head_end);
  reply.body = reply.raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // In "HTTP/1.0 200 OK" the code is the three characters from offset 9; shorter status lines
  // leave the status unchanged.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are stored in lower case, so lookups must use lower case; a repeated header keeps
      // its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    pos = next + 2;
  }
}

}  // namespace

// Takes the server's port for a test; SO_REUSEADDR lets the bind succeed while earlier connections
// linger in TIME_WAIT. With listening false the port is taken but connections are refused.
int hold_port(bool listening) {
  int fd = stream_socket();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback_address(PORT);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_open() {
  int fd = connect_to_server();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

HttpReply http_request(std::string_view method, std::string_view target, std::string_view body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpReply reply;
  int fd = connect_to_server();
  if (fd < 0) return reply;
  // Under HTTP/1.0 the server closes after its reply, which is how read_to_end knows the reply is
  // whole.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    if (strcasecmp(name.c_str(), "Content-Length") == 0) has_length = true;
  }
  // A Content-Length the caller gives is kept as is; otherwise one is added for a non-empty body.
  if (!has_length && !body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  size_t sent = 0;
  // A failed send stops sending, but the reply is still read, so the answer to a partial request
  // is seen.
  while (sent < request.size()) {
    ssize_t n = send_without_sigpipe(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  reply.raw = read_to_end(fd);
  ::close(fd);
  parse_reply(reply);
  return reply;
}

HttpReply http_get(std::string_view target) { return http_request("GET", target); }

HttpReply http_post(std::string_view target, std::string_view body) {
  return http_request("POST", target, body);
}

ServerProcess::ServerProcess(const std::string& home, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& executable) {
  std::vector<std::string> environment;
  bool path_given = false;
  // A PATH in env replaces the inherited one rather than appearing twice; HOME is always replaced
  // by home.
  for (const std::string& entry : env) path_given |= entry.rfind("PATH=", 0) == 0;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("HOME=", 0) == 0 || (path_given && entry.rfind("PATH=", 0) == 0)) continue;
    environment.push_back(entry);
  }
  environment.push_back("HOME=" + home);
  environment.insert(environment.end(), env.begin(), env.end());

  std::vector<std::string> argv_strings = {executable};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  {
    // The pipes are made and marked close-on-exec while the lock from hold_child_starts is held,
    // so a child start that takes the same lock never falls between the two steps and inherits
    // these ends.
    std::unique_lock<std::mutex> hold = hold_child_starts();
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes in the child lack close-on-exec, so the program keeps them as stdout and
  // stderr while the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t child;
  int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start the server");
  }
  pid = child;
  stdout_fd = out_pipe[0];
  stderr_fd = err_pipe[0];
  ::fcntl(stdout_fd, F_SETFL, O_NONBLOCK);
  ::fcntl(stderr_fd, F_SETFL, O_NONBLOCK);
}

// Kills and reaps a server still running; once wait_for_exit has reaped it, pid is -1 and nothing
// is sent.
ServerProcess::~ServerProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (stdout_fd >= 0) ::close(stdout_fd);
  if (stderr_fd >= 0) ::close(stderr_fd);
}

bool ServerProcess::wait_until_serving(double seconds) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (port_open()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::wait_until_indexed(double seconds) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    HttpReply status = http_get("/api/status");
    // Matches the status reply as text, so it relies on exactly this key order and spacing.
    if (status.body.find("\"indexing\": false, \"initial\": false") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::wait_until_searchable(double seconds) const {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    // The query is arbitrary; only the complete flag matters.
    if (http_get("/api/search?q=x").body.find("\"complete\": true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::wait_for_exit(double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    int status;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      // The exit code as given, or 128 plus the signal that ended it.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

namespace {

// Stops at end of file or when nothing more waits; on a blocking descriptor it would wait for the
// writer to close.
void drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    into.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string ServerProcess::output() {
  drain(stdout_fd, captured_);
  return captured_;
}

std::string ServerProcess::error_output() {
  drain(stderr_fd, captured_errors_);
  return captured_errors_;
}

}  // namespace vellumark::testing
