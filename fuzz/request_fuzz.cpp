// Any bytes as a request, read as the request frame reads it: the head
// within its limit, the checks on it, a body within its limit, the body as
// JSON and the path from the query.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cstdint>
#include <string_view>

#include "api/query.h"
#include "app/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellumark;
  namespace http = boost::beast::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RequestParser parser;
  set_header_limits(parser);
  parser.eager(false);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more || !parser.is_header_done()) {
    if (ec != http::error::bad_content_length) return 0;
  }
  RequestHead head = request_head(parser, ec == http::error::bad_content_length);
  auto [path, query] = split_target(head.target);
  from_this_server(head, path);
  query_value(query, "path");
  if (ec || parser.content_length().value_or(0) > kBodyLimit) return 0;
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  bytes.remove_prefix(used);
  while (!ec && !parser.is_done() && !bytes.empty()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (n == 0 && ec == http::error::need_more) break;
    bytes.remove_prefix(n);
  }
  if (!parser.is_done() && !ec) parser.put_eof(ec);
  if (!ec) request_json(head, parser.get().body());
  return 0;
}
