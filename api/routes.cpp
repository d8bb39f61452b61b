/*
 * Maps each request to its endpoint by walking a fixed table in order and calling the first route
 * whose method and path match; requests that match none get 404. Each entry adapts the Request to
 * its endpoint's own parameters through a lambda without captures, which converts to the plain
 * function pointer a Route holds. Prefix routes hand on the whole path, prefix included, for the
 * endpoint to read.
 */
#include "api/routes.h"

#include <stdexcept>
#include <string>

#include "api/action_endpoints.h"
#include "api/file_endpoints.h"
#include "api/search_endpoint.h"
#include "api/session_endpoints.h"
#include "api/transcript_endpoint.h"
#include "api/usage_endpoint.h"
#include "ask/ask.h"
#include "common/files.h"
#include "platform/settings.h"

namespace vellumark {

namespace {

Reply get_page() {
  std::string page;
  // The page is read from disk on every request; when it cannot be read, the throw ends the
  // connection without a reply.
  if (!read_whole_file(STATIC_DIR + "/index.html", page)) throw std::runtime_error("the page cannot be read");
  // No other site may frame the page and trick a click on its buttons.
  return Reply{.content_type = "text/html; charset=utf-8",
               .body = std::move(page),
               .headers = {{"Content-Security-Policy", "frame-ancestors 'none'"}}};
}

// A route names a path whole, or, with `prefix`, every path that begins
// with it (the rest of the path names the thing asked for).
struct Route {
  std::string_view method;
  std::string_view path;
  bool prefix;
  Reply (*serve)(const Request&);
};

// Prefix and exact paths here never claim the same path: "/api/sessions" does not start with
// "/api/session/". The POST entries dereference the body, relying on the frame to set it for each
// POST.
const Route kRoutes[] = {
    {"GET", "/", false, [](const Request&) { return get_page(); }},
    {"GET", "/index.html", false, [](const Request&) { return get_page(); }},
    {"GET", "/api/sessions", false, [](const Request&) { return get_sessions(); }},
    {"GET", "/api/status", false, [](const Request&) { return get_status(); }},
    {"GET", "/api/session/", true, [](const Request& r) { return get_session(r.path); }},
    {"GET", "/api/summaries", false, [](const Request& r) { return get_summaries(r.query); }},
    {"GET", "/api/live", false, [](const Request&) { return get_live(); }},
    {"GET", "/api/digest/", true, [](const Request& r) { return get_digest(r.path); }},
    {"GET", "/api/transcript/", true, [](const Request& r) { return get_transcript(r.path, r.query); }},
    {"GET", "/api/export/", true, [](const Request& r) { return get_export(r.path); }},
    {"GET", "/api/raw", false, [](const Request& r) { return get_raw(r.query); }},
    {"GET", "/api/file", false, [](const Request& r) { return get_file(r.query); }},
    {"GET", "/api/search", false, [](const Request& r) { return get_search(r.query, r.client_gone); }},
    {"GET", "/api/usage", false, [](const Request& r) { return get_usage(r.query); }},
    {"POST", "/api/ask", false, [](const Request& r) { return post_ask(*r.body, r.client_gone); }},
    {"POST", "/api/resume", false, [](const Request& r) { return post_resume(*r.body); }},
    {"POST", "/api/resume-command", false, [](const Request& r) { return post_resume_command(*r.body); }},
    {"POST", "/api/reveal", false, [](const Request& r) { return post_reveal(*r.body); }},
    {"POST", "/api/open", false, [](const Request& r) { return post_open(*r.body); }},
    {"POST", "/api/reindex", false, [](const Request&) { return post_reindex(); }},
    {"POST", "/api/quit", false, [](const Request&) { return post_quit(); }},
};

bool matches(const Route& route, const Request& request) {
  if (route.method != request.method) return false;
  // A prefix route matches the bare prefix too, so "/api/digest/" reaches get_digest with nothing
  // after the slash.
  return route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
}

}  // namespace

Reply route(const Request& request) {
  for (const Route& candidate : kRoutes) {
    if (matches(candidate, request)) return candidate.serve(request);
  }
  // Also the answer for a known path asked with the other method, such as GET /api/quit.
  return error_reply("not found", 404);
}

}  // namespace vellumark
