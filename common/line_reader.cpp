#include "common/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/unique_fd.h"

namespace vellumark {

namespace {

// Small enough that the bytes the kernel copies in are still in the core's
// own cache when the lines are parsed.
constexpr size_t kUsualCapacity = 256 << 10;

struct ReadBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;

  // Makes room for `wanted` bytes, beginning with the `kept_size` bytes at
  // `kept` (this buffer's own or another's).
  void hold(size_t wanted, const char* kept, size_t kept_size) {
    if (capacity < wanted) {
      std::unique_ptr<char[]> bigger(new char[wanted + kLinePadding]);
      if (kept_size) std::memcpy(bigger.get(), kept, kept_size);
      bytes = std::move(bigger);
      capacity = wanted;
    } else if (kept_size && kept != bytes.get()) {
      std::memcpy(bytes.get(), kept, kept_size);
    }
  }
};

// Each thread's own buffer, reused from file to file and kept at the size its
// longest line up to kLongLineTurn asked for: with blocks of 1 MB or more
// mapped afresh by malloc, one given back after each file was mapped and
// faulted in again by the next file with a long line.
thread_local ReadBuffer own_buffer;

// The buffer shared by all threads for lines past kLongLineTurn, kept from
// file to file at its largest until give_back_long_line_buffer. Guarded by
// long_lines, which a reader holds from its first such line to the end of
// its file.
std::mutex long_lines;
ReadBuffer shared_buffer;

char* find(char* from, char* to, char byte) {
  char* found = static_cast<char*>(std::memchr(from, byte, static_cast<size_t>(to - from)));
  return found ? found : to;
}

}  // namespace

ReadOutcome read_lines_from(const std::string& path, uint64_t from,
                            const std::function<bool(std::string_view, uint64_t)>& on_line,
                            const OverLongLines* over_long) {
  // Without blocking, so that a FIFO cannot hold the reader in open().
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return ReadOutcome::cannot_open;
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::cannot_open;
  // Bytes appended after the open belong to the next read of the file.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (from > size) from = size;
  if (from > 0 && ::lseek(file.fd, static_cast<off_t>(from), SEEK_SET) < 0) return ReadOutcome::failed;
  uint64_t unread = size - from;
  uint64_t data_offset = from;  // the file offset of data[0]

  own_buffer.hold(kUsualCapacity, nullptr, 0);
  ReadBuffer* buffer = &own_buffer;
  std::unique_lock<std::mutex> long_line(long_lines, std::defer_lock);
  char* data = buffer->bytes.get();
  size_t begin = 0, end = 0;  // unconsumed bytes are data[begin, end)
  // The first CR at or after `begin`, or `end` when there is none: CRs are
  // rare, so each byte is looked at for one once, not once per line.
  size_t cr = 0;
  bool at_eof = false;
  bool streaming = false;     // the line being read is over-long, its bytes so far fed to over_long
  uint64_t streamed_from = 0;  // where that line began

  while (true) {
    while (begin < end) {
      char* start = data + begin;
      char* lf = find(start, data + std::min(cr, end), '\n');
      size_t length = static_cast<size_t>(lf - start), consumed;
      if (begin + length == cr && cr < end) {
        if (cr + 1 < end) {
          consumed = length + (data[cr + 1] == '\n' ? 2 : 1);
        } else if (at_eof) {
          consumed = length + 1;
        } else {
          break;  // a CR at the buffer's end may be the first half of CR LF
        }
      } else if (lf < data + end) {
        consumed = length + 1;
      } else if (at_eof) {
        consumed = length;
      } else {
        break;
      }
      std::string_view line(start, length);
      uint64_t offset = data_offset + begin;
      if (over_long && (streaming || length >= over_long->cap)) {
        over_long->feed(line);
        line = over_long->end();
        if (streaming) offset = streamed_from;
        streaming = false;
      }
      if (!on_line(line, offset)) return ReadOutcome::complete;
      begin += consumed;
      if (begin > cr) cr = static_cast<size_t>(find(data + begin, data + end, '\r') - data);
    }
    if (at_eof) {
      if (streaming) on_line(over_long->end(), streamed_from);  // its bytes all fed, no line end after them
      return ReadOutcome::complete;
    }
    // An over-long line's bytes so far are handed on rather than kept, all
    // but a CR at the end, which may be the first half of CR LF.
    if (over_long && (streaming || end - begin >= over_long->cap)) {
      if (!streaming) streamed_from = data_offset + begin;
      streaming = true;
      size_t upto = std::min(cr, end);
      over_long->feed(std::string_view(data + begin, upto - begin));
      begin = upto;
    }

    // Keep the partial line, growing the buffer when it fills it.
    if (begin > 0) {
      std::memmove(data, data + begin, end - begin);
      data_offset += begin;
      end -= begin;
      cr -= begin;
      begin = 0;
    }
    if (end == buffer->capacity) {
      size_t wanted = buffer->capacity * 2;
      if (buffer == &own_buffer && wanted > kLongLineTurn) {
        long_line.lock();
        buffer = &shared_buffer;
      }
      buffer->hold(wanted, data, end);
      data = buffer->bytes.get();
    }
    // A buffer kept large for an earlier long line is still filled a usual
    // buffer's worth at a time, so that the lines are parsed from the cache.
    size_t room = static_cast<size_t>(std::min<uint64_t>(std::min(buffer->capacity - end, kUsualCapacity), unread));
    ssize_t n = room == 0 ? 0 : ::read(file.fd, data + end, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::failed;
    }
    if (n == 0) {
      at_eof = true;
    } else {
      if (cr == end) cr = static_cast<size_t>(find(data + end, data + end + n, '\r') - data);
      end += static_cast<size_t>(n);
      unread -= static_cast<uint64_t>(n);
    }
  }
}

void give_back_long_line_buffer(const std::function<void()>& also) {
  std::lock_guard<std::mutex> hold(long_lines);
  shared_buffer = ReadBuffer();
  if (also) also();
}

}  // namespace vellumark
