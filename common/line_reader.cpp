#include "common/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vellumark {

namespace {

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

}  // namespace

ReadOutcome read_lines(const std::string& path,
                       const std::function<void(std::string_view)>& on_line) {
  return read_lines_from(path, 0, [&](std::string_view line, uint64_t) {
    on_line(line);
    return true;
  });
}

ReadOutcome read_lines_from(const std::string& path, uint64_t from,
                            const std::function<bool(std::string_view, uint64_t)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::cannot_open;
  FileCloser closer{fd};
  if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return ReadOutcome::failed;
  uint64_t buffer_offset = from;  // the file offset of buffer[0]

  size_t capacity = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[capacity + kLinePadding]);
  size_t begin = 0, end = 0;  // unconsumed bytes are buffer[begin, end)
  bool at_eof = false;

  while (true) {
    // Hand over every complete line in the buffer.
    while (begin < end) {
      char* start = buffer.get() + begin;
      size_t available = end - begin;
      char* lf = static_cast<char*>(std::memchr(start, '\n', available));
      size_t scan = lf ? static_cast<size_t>(lf - start) : available;
      char* cr = static_cast<char*>(std::memchr(start, '\r', scan));
      size_t length, consumed;
      if (cr) {
        length = cr - start;
        if (length + 1 < available) {
          consumed = length + (start[length + 1] == '\n' ? 2 : 1);
        } else if (at_eof) {
          consumed = length + 1;
        } else {
          break;  // a CR at the buffer's end may be the first half of CR LF
        }
      } else if (lf) {
        length = lf - start;
        consumed = length + 1;
      } else if (at_eof) {
        length = consumed = available;
      } else {
        break;
      }
      if (!on_line(std::string_view(start, length), buffer_offset + begin)) return ReadOutcome::complete;
      begin += consumed;
    }
    if (at_eof) return ReadOutcome::complete;

    // Keep the partial line, growing the buffer when it fills it.
    if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      buffer_offset += begin;
      end -= begin;
      begin = 0;
    }
    if (end == capacity) {
      size_t grown = capacity * 2;
      std::unique_ptr<char[]> bigger(new char[grown + kLinePadding]);
      std::memcpy(bigger.get(), buffer.get(), end);
      buffer = std::move(bigger);
      capacity = grown;
    }
    ssize_t n = ::read(fd, buffer.get() + end, capacity - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::failed;
    }
    if (n == 0) {
      at_eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
}

}  // namespace vellumark
