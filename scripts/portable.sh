#!/bin/sh
# Prints every use of a name that one system alone has, outside platform/
# (where the program keeps what differs between macOS and Linux, behind the
# switch in platform/os.h), and exits 1 when there is one. Tests may read
# /proc: those that do skip, or are labelled, where it is missing.
cd "$(dirname "$0")/.."
names='accept4|pipe2|dup3|SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|SO_NOSIGPIPE|sigtimedwait|sigwaitinfo|epoll_[a-z]*|inotify_[a-z]*|eventfd|signalfd|timerfd_[a-z]*|prctl|O_PATH|st_[amc]tim|st_[amc]timespec|__linux__|__APPLE__|_NSGetExecutablePath'
found=$( {
  grep -rnwE "$names" app api ask index common bench tests/support tests/unit tests/e2e
  grep -rn '/proc/' app api ask index common bench
} )
[ -z "$found" ] && exit 0
echo "$found"
exit 1
