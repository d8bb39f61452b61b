#!/bin/sh
# Runs one test program in a network namespace of its own, so that test
# servers bound to the fixed port never collide. Without the rights for that,
# the program runs as it is (the tests then have to be run one at a time).
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
   unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up; exec "$@"' sh "$@"
fi
exec "$@"
