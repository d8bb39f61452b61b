/*
 * Turns a request head read by a Boost.Beast parser into a RequestHead and answers the questions
 * the server asks of it. set_header_limits prepares the parser before anything is read.
 * request_head then copies the method, the target and four fields out of the parsed request.
 * from_this_server checks Host, Origin and Sec-Fetch-Site against this server's own address on
 * PORT. request_json turns the body into Json only when its length header reads as a number.
 */
#include "app/request.h"

#include <cctype>
#include <limits>

#include "common/text.h"
#include "platform/settings.h"

namespace vellumark {

namespace http = boost::beast::http;

namespace {

// Each byte is cast to unsigned char before tolower, because passing a negative char is undefined
// behaviour; bytes outside ASCII come back as they were.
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
    // Any other character fails the whole value, including a sign or a blank inside it. So " 12 "
    // gives 12, while "1 2" and "+5" give nullopt.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Name is either an http::field or a string_view, so fields with no enum such as Sec-Fetch-Site
// can be looked up. An absent field is nullopt, which stays distinct from a present but empty one.
template <class Name>
std::optional<std::string> field(const http::request<http::string_body>& request, Name name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

void set_header_limits(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit is set to the largest value, so the parser itself never refuses a body for its
  // size.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead request_head(const RequestParser& parser, bool length_unreadable) {
  const auto& request = parser.get();
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.host = field(request, http::field::host);
  head.origin = field(request, http::field::origin);
  head.fetch_site = field(request, std::string_view("Sec-Fetch-Site"));
  head.content_length = field(request, http::field::content_length);
  head.length_unreadable = length_unreadable;
  return head;
}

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

bool from_this_server(const RequestHead& head, std::string_view path) {
  static const std::string port = ":" + std::to_string(PORT);
  if (head.host) {
    std::string host = lowercase(*head.host);
    if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  }
  // Origin is compared only on POST.
  if (head.origin && head.method == "POST") {
    std::string origin = lowercase(*head.origin);
    if (origin != "http://127.0.0.1" + port && origin != "http://localhost" + port) return false;
  }
  // Sec-Fetch-Site is checked only on /api/ paths. "same-site" and "cross-site" fail there.
  if (head.fetch_site && path.starts_with("/api/")) {
    std::string site = lowercase(*head.fetch_site);
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

std::optional<Json> request_json(const RequestHead& head, std::string_view body) {
  if (head.length_unreadable) return std::nullopt;
  // Content-Length is checked only for its form, not against the body's size.
  if (head.content_length && !parse_length(*head.content_length)) return std::nullopt;
  // An empty body, whatever its length header says, is read as an empty object.
  if (body.empty()) return Json(JsonObject{});
  std::optional<std::string> text = decode_json_bytes(body);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

}  // namespace vellumark
