// What the request frame reads of a request, apart from the socket: the
// parser's limits, the header fields the frame looks at, and the checks and
// decoding it applies to them. Kept apart so that they can be fed any bytes.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace vellumark {

// Headers of up to 64 KiB are read (a cookie jar shared by every local app
// on 127.0.0.1 grows past 8 KiB); bodies of up to 1 MiB, which is far more
// than any route needs.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the frame's limits on a new parser. The body limit is not the
// parser's: the frame compares a declared length with it only after the
// request's origin is checked, and sets it before reading any body.
void set_header_limits(RequestParser& parser);

struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host, origin, fetch_site;
  std::optional<std::string> content_length;  // the header as sent
  // A Content-Length that is no whole number stops the parser after the
  // request line; the request is still answered (POST then gets "bad json").
  bool length_unreadable = false;
};

// The fields of the request read so far.
RequestHead request_head(const RequestParser& parser, bool length_unreadable);

// The path and the query (the text after the first "?", up to any "#") of a
// request target. An absolute-form target gives the path after its scheme
// and host.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// Only this server's own page may drive it: a request naming another host
// (DNS rebinding), a POST from another origin (a cross-site form or fetch),
// or an API request a browser marks as cross-site (Sec-Fetch-Site other than
// same-origin or none, as an <img> or a link on another site sends) is
// refused. Clients that send none of these headers, such as curl, are served.
bool from_this_server(const RequestHead& head, std::string_view path);

// The request body as JSON; {} when there is none; no value when the
// length or the bytes cannot be read as JSON text.
std::optional<Json> request_json(const RequestHead& head, std::string_view body);

}  // namespace vellumark
