#include "common/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace vellumark {

ReadOutcome read_lines(const std::string& path,
                       const std::function<void(std::string_view)>& on_line) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return ReadOutcome::cannot_open;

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
      on_line(std::string_view(start, length));
      begin += consumed;
    }
    if (at_eof) return ReadOutcome::complete;

    // Keep the partial line, growing the buffer when it fills it.
    if (begin > 0) {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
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
    ssize_t n = ::read(file.fd, buffer.get() + end, capacity - end);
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
