#!/bin/sh
# Times GET /api/usage over one history as a client sees it: curl's
# time_total, RUNS times for each grouping, the server started on the
# history and waited for until its first pass and search index are done.
# With a folder as SAVE, each query's last reply is kept there under the
# query's name, so that two builds' replies can be compared byte for byte.
#
#   sh bench/usage_bench.sh <vellumark> <HOME of the history> [SAVE]
#
# The server runs on the fixed port, in a network namespace of its own where
# tests/run_isolated.sh can make one. It indexes HOME's cache as a server
# would (warm when the history was served before). RUNS (default 9) sets the
# runs per query; prints the machine's load, then for each query the reply's
# size, the median and the range in ms.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 VELLUMARK HOME [SAVE]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/tests/run_isolated.sh" env BINARY="$1" HOME="$2" SAVE="${3:-}" RUNS="${RUNS:-9}" sh -c '
  set -eu
  "$BINARY" --serve >/dev/null 2>&1 &
  server=$!
  trap "kill $server 2>/dev/null || true" EXIT
  wait_for() {
    until curl -sf "http://127.0.0.1:4747$1" 2>/dev/null | grep -q "$2"; do
      kill -0 $server 2>/dev/null || { echo "the server ended" >&2; exit 1; }
      sleep 0.2
    done
  }
  wait_for /api/status "\"initial\": false"
  wait_for "/api/search?q=parser" "\"complete\": true"
  reply=$(mktemp)
  uptime
  for q in group=day group=week group=month group=project group=model group=session group=session\&by=none \
      group=day\&by=project group=month\&by=model group=session\&by=none\&from=2026-06-01\&to=2026-06-30; do
    times=""
    i=0
    while [ $i -lt "$RUNS" ]; do
      times="$times $(curl -s -o "$reply" -w "%{time_total}" "http://127.0.0.1:4747/api/usage?$q")"
      i=$((i + 1))
    done
    [ -z "$SAVE" ] || cp "$reply" "$SAVE/$(echo "$q" | tr "&=" "_-")"
    echo "$times" | tr " " "\n" | awk -v q="$q" -v bytes="$(wc -c <"$reply")" "
      NF { ms[n++] = \$1 * 1000 }
      END {
        for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (ms[j] < ms[i]) { t = ms[i]; ms[i] = ms[j]; ms[j] = t }
        printf \"%-52s %9d bytes  median %6.1f ms  (%.1f-%.1f)\n\", q, bytes, ms[int(n / 2)], ms[0], ms[n - 1]
      }"
  done
  rm -f "$reply"
'
