#!/bin/sh
# Runs one test program in a network namespace of its own, so that test
# servers bound to the fixed port never collide.
#
# Where there are none (macOS, Linux without root), or with
# VELLUMARK_NO_NAMESPACE=1, the program runs as it is: the serial mode. The
# test servers then take turns on the machine's own 127.0.0.1:4747, which
# nothing else may hold meanwhile; ctest keeps them one at a time in a build
# configured where namespaces are missing (VELLUMARK_SERIAL_TESTS).
#
# `run_isolated.sh --can-isolate` only tells: exit status 0 when namespaces
# are there.
can_isolate() {
  [ "${VELLUMARK_NO_NAMESPACE:-}" != 1 ] && [ "$(id -u)" = 0 ] &&
    command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null
}
if [ "${1:-}" = --can-isolate ]; then
  can_isolate
  exit
fi
if can_isolate; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up; exec "$@"' sh "$@"
fi
exec "$@"
