#include "app/handler.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "api/action_endpoints.h"
#include "api/file_endpoints.h"
#include "api/session_endpoints.h"
#include "ask/ask.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/settings.h"

namespace vellumark {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

const Reply kNotFound = json_reply(Json(JsonObject{{"error", Json("not found")}}), 404);

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A Content-Length value: a decimal whole number with optional blanks
// around it; empty counts as 0.
std::optional<size_t> parse_length(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return 0;
  size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Splits a request target into its path and query (the text after the first
// "?", up to any "#"). An absolute-form target gives the path after its
// scheme and host.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  target = target.substr(0, target.find('#'));
  std::string_view query;
  if (size_t mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    size_t path_start = target.find('/', scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
  }
  return {target, query};
}

// Whether the client at the other end of `fd` has closed its side: a peek
// that finds the end of the stream, or a reset. Never waits.
bool peer_closed(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

Handler::Handler(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

void Handler::handle() {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // bodies are read whole
  beast::error_code ec;
  http::read(socket_, buffer, parser, ec);
  // A Content-Length that is no whole number stops the parser after the
  // request line; the request is still answered (POST then gets "bad json").
  if (ec == http::error::bad_content_length) {
    length_unreadable_ = true;
  } else if (ec) {
    return;
  }
  const auto& request = parser.get();
  method_ = std::string(request.method_string());
  target_ = std::string(request.target());
  if (auto it = request.find(http::field::host); it != request.end()) host_ = std::string(it->value());
  if (auto it = request.find(http::field::origin); it != request.end()) origin_ = std::string(it->value());
  if (auto it = request.find(http::field::content_length); it != request.end()) {
    content_length_ = std::string(it->value());
  }
  if (!length_unreadable_) body_ = request.body();

  if (method_ != "GET" && method_ != "POST") {
    send(Reply{.code = 501,
               .content_type = "text/html;charset=utf-8",
               .body = method_ == "HEAD" ? "" : "<html><body><h1>501 Not Implemented</h1></body></html>"});
    return;
  }
  if (!from_this_server()) {
    _json(Json(JsonObject{{"error", Json("forbidden")}}), 403);
    return;
  }
  auto [path, query] = split_target(target_);
  if (method_ == "GET") {
    send(handle_get(path, query));
    return;
  }
  std::optional<Json> body = _read_body();
  if (!body) {
    _json(Json(JsonObject{{"error", Json("bad json")}}), 400);
    return;
  }
  send(handle_post(path, *body));
}

// Only this server's own page may drive it: a request naming another host
// (DNS rebinding) or a POST from another origin (a cross-site form or fetch)
// is refused. Clients that send neither header, such as curl, are served.
bool Handler::from_this_server() const {
  static const std::string port = ":" + std::to_string(PORT);
  if (host_) {
    std::string host = lowercase(*host_);
    if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  }
  if (origin_ && method_ == "POST") {
    std::string origin = lowercase(*origin_);
    if (origin != "http://127.0.0.1" + port && origin != "http://localhost" + port) return false;
  }
  return true;
}

std::optional<Json> Handler::_read_body() const {
  if (length_unreadable_) return std::nullopt;
  if (content_length_ && !parse_length(*content_length_)) return std::nullopt;
  if (body_.empty()) return Json(JsonObject{});
  std::optional<std::string> text = decode_json_bytes(body_);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

Reply Handler::handle_get(std::string_view path, std::string_view query) {
  if (path == "/api/sessions") return get_sessions();
  if (path == "/api/status") return get_status();
  if (path.starts_with("/api/session/")) return get_session(path);
  if (path == "/api/summaries") return get_summaries(query);
  if (path == "/api/live") return get_live();
  if (path.starts_with("/api/digest/")) return get_digest(path);
  if (path == "/api/raw") return get_raw(query);
  if (path == "/api/file") return get_file(query);
  if (path == "/" || path == "/index.html") {
    std::string page;
    if (!read_whole_file(STATIC_DIR + "/index.html", page)) {
      throw std::runtime_error("the page cannot be read");
    }
    return Reply{.content_type = "text/html; charset=utf-8", .body = std::move(page)};
  }
  return kNotFound;
}

Reply Handler::handle_post(std::string_view path, const Json& body) {
  if (path == "/api/ask") {
    int fd = socket_.native_handle();
    return post_ask(body, [fd] { return peer_closed(fd); });
  }
  if (path == "/api/resume") return post_resume(body);
  if (path == "/api/reveal") return post_reveal(body);
  if (path == "/api/open") return post_open(body);
  if (path == "/api/reindex") return post_reindex();
  if (path == "/api/quit") return post_quit();
  return kNotFound;
}

void Handler::_json(const Json& obj, int code) { send(json_reply(obj, code)); }

void Handler::send(const Reply& reply) {
  // The reply is written by hand: HTTP/1.0, the standard reason phrase, and
  // exactly the headers given.
  std::string head = "HTTP/1.0 " + std::to_string(reply.code) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(reply.code))) + "\r\n";
  head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  std::array<boost::asio::const_buffer, 2> buffers = {boost::asio::buffer(head), boost::asio::buffer(reply.body)};
  boost::asio::write(socket_, buffers);
  if (reply.after_sent) reply.after_sent();
}

}  // namespace vellumark
