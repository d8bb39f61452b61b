// Sockets made close-on-exec, so that child processes (terminals, opened
// applications) never inherit a connection or the port and outlive the
// server holding them; and writes to them that fail with EPIPE rather than
// raise SIGPIPE, which would end the whole program. Linux has one-step forms;
// on macOS each descriptor is made and then marked, with this program's own
// child starts held off in between (see hold_child_starts()).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vellumark {

// accept(2) on `listener`, which the caller has made non-blocking: the
// connection's descriptor, or -1 with errno set (EAGAIN when none waits).
int accept_connection(int listener);

// A TCP socket over IPv4, or -1 with errno set.
int stream_socket();

// send(2) on a socket from one of the two calls above, with send's `flags`,
// without SIGPIPE.
ssize_t send_without_sigpipe(int fd, const void* data, size_t size, int flags = 0);

}  // namespace vellumark
