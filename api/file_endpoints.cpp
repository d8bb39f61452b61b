#include "api/file_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "api/query.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vellumark {

namespace {

constexpr size_t kTextLimit = 200000;  // code points that /api/file sends at most
constexpr size_t kChunk = 64 * 1024;

// A file served by /api/raw would otherwise run on this server's origin, so
// an HTML report written by a session could script the whole API. The
// sandbox keeps the report viewable, scripts and all, in an origin of its own.
const HeaderList kRawHeaders = {
    {"Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms"}};

// Extensions (in lower case) and their media types; anything else is text/plain.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {"html", "text/html"},           {"htm", "text/html"},
    {"css", "text/css"},             {"js", "text/javascript"},
    {"mjs", "text/javascript"},      {"txt", "text/plain"},
    {"md", "text/markdown"},         {"markdown", "text/markdown"},
    {"csv", "text/csv"},             {"tsv", "text/tab-separated-values"},
    {"xml", "text/xml"},             {"py", "text/x-python"},
    {"json", "application/json"},    {"pdf", "application/pdf"},
    {"zip", "application/zip"},      {"gz", "application/gzip"},
    {"tar", "application/x-tar"},    {"sh", "application/x-sh"},
    {"wasm", "application/wasm"},    {"xhtml", "application/xhtml+xml"},
    {"png", "image/png"},            {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},          {"gif", "image/gif"},
    {"svg", "image/svg+xml"},        {"webp", "image/webp"},
    {"avif", "image/avif"},          {"bmp", "image/bmp"},
    {"ico", "image/vnd.microsoft.icon"}, {"tif", "image/tiff"},
    {"tiff", "image/tiff"},          {"mp3", "audio/mpeg"},
    {"wav", "audio/x-wav"},          {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},            {"webm", "video/webm"},
    {"mov", "video/quicktime"},      {"woff", "font/woff"},
    {"woff2", "font/woff2"},         {"ttf", "font/ttf"},
    {"otf", "font/otf"},
};

// The extension of the path's file name, in lower case: the text after its
// last dot, where dots that begin the name (".bashrc") do not count.
std::string extension_of(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t first = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::string media_type_for(std::string_view path) {
  std::string extension = extension_of(path);
  std::string type = "text/plain";
  for (const auto& [known, known_type] : kMediaTypes) {
    if (known == extension) {
      type = known_type;
      break;
    }
  }
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

void append_hex_escape(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[value >> 4];
  out += kDigits[value & 0xF];
}

// The path quoted as the failure text shows it: in single quotes unless the
// path holds a single quote and no double quote; backslashes and the chosen
// quote escaped; tab, LF and CR as \t \n \r; other control characters (C0,
// DEL, C1) as \xNN; everything else as it is.
std::string quoted_path(std::string_view path) {
  bool single = path.find('\'') != std::string_view::npos;
  bool dbl = path.find('"') != std::string_view::npos;
  char quote = single && !dbl ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = path[i];
    unsigned char next = i + 1 < path.size() ? path[i + 1] : 0;
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      append_hex_escape(out, next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// 404 with the system's report of `error`; a failure to open names the path.
Reply failure_reply(int error, const std::string* opened_path) {
  std::string text = "[Errno " + std::to_string(error) + "] " + std::strerror(error);
  if (opened_path) text += ": " + quoted_path(*opened_path);
  return error_reply(text, 404);
}

// Opens `path` for reading; false with errno set when it cannot be. Only
// regular files are served: a FIFO or a device could block the reading
// thread or never end. They open without blocking and are refused once
// opened, as the report of a failed open: a directory with EISDIR, any
// other kind with EPERM. A path holding NUL names no file (ENOENT).
bool open_file(const std::string& path, UniqueFd& file, struct stat& st) {
  if (path.find('\0') != std::string::npos) {
    errno = ENOENT;
    return false;
  }
  file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return false;
  if (::fstat(file.fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
  return false;
}

// Appends up to kChunk bytes to `out`: the number read (0 at the end), or -1
// with errno set.
ssize_t read_chunk(int fd, std::string& out) {
  size_t old_size = out.size();
  out.resize(old_size + kChunk);
  ssize_t n;
  do {
    n = ::read(fd, out.data() + old_size, kChunk);
  } while (n < 0 && errno == EINTR);
  out.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
  return n;
}

// How much of `bytes`, read from the start of a file that goes on, decodes
// now as it would within the whole file. A multi-byte sequence at the end
// may be cut short, so it waits from its lead byte on; so does a last CR,
// which may be the first half of a CR LF.
size_t decodable_prefix(std::string_view bytes) {
  size_t end = bytes.size();
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    unsigned char c = bytes[bytes.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    if (c >= 0xC0) end -= back;
    break;
  }
  if (end > 0 && bytes[end - 1] == '\r') --end;
  return end;
}

// The decoded text at the start of the file, at most kTextLimit code points;
// reading stops once it has them. False with errno set when a read fails.
bool read_text_start(int fd, std::string& text, size_t& count) {
  std::string pending;  // read but not decoded yet
  bool at_end = false;
  count = 0;
  while (count < kTextLimit && !at_end) {
    ssize_t n = read_chunk(fd, pending);
    if (n < 0) return false;
    at_end = n == 0;
    size_t ready = at_end ? pending.size() : decodable_prefix(pending);
    std::string decoded = decode_text(std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
    std::string_view part = cut_code_points(decoded, kTextLimit - count);
    count += count_code_points(part);
    text += part;
  }
  return true;
}

}  // namespace

Reply get_raw(std::string_view query) {
  std::string path = query_value(query, "path");
  UniqueFd file;
  struct stat st;
  if (!open_file(path, file, st)) return failure_reply(errno, &path);
  // The start is read here, so that a file that cannot be read gets the
  // failure reply, and a file that reports no size (such as those under
  // /proc) is sent as read; the rest is copied as the reply is written.
  Reply reply{.content_type = media_type_for(path), .headers = kRawHeaders};
  for (ssize_t n = 1; n > 0 && reply.body.size() < kChunk;) {
    n = read_chunk(file.fd, reply.body);
    if (n < 0) return failure_reply(errno, nullptr);
    if (n == 0) return reply;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > reply.body.size()) {
    reply.file_length = size - reply.body.size();
    reply.file = std::move(file);
  }
  return reply;
}

Reply get_file(std::string_view query) {
  std::string path = query_value(query, "path");
  UniqueFd file;
  struct stat st;
  if (!open_file(path, file, st)) return failure_reply(errno, &path);
  std::string text;
  size_t count = 0;
  if (!read_text_start(file.fd, text, count)) return failure_reply(errno, nullptr);
  return json_reply(Json(JsonObject{{"content", Json(std::move(text))},
                                    {"truncated", Json(count == kTextLimit)}}));
}

}  // namespace vellumark
