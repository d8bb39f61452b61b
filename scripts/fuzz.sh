#!/bin/sh
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a
# short while (FUZZ_SECONDS, 45 by default) from seeds taken from the test
# fixtures. A crash fails the run and leaves its input in build-fuzz/fuzz/.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-45}

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLUMARK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz --target transcript_fuzz line_cut_fuzz request_fuzz query_fuzz match_fuzz

# Seeds: each transcript whole and each of its lines; the sample requests
# whole, and the query of each; search box texts of every form the query
# builder reads.
seeds=build-fuzz/fuzz/seeds
rm -rf "$seeds"
mkdir -p "$seeds/transcript" "$seeds/line_cut" "$seeds/request" "$seeds/query" "$seeds/match"
for transcript in tests/fixtures/*.jsonl; do
  cp "$transcript" "$seeds/transcript/"
  split -l 1 -a 4 "$transcript" "$seeds/transcript/$(basename "$transcript" .jsonl)-line-"
done
# A line cut: two bytes that choose the cap and the pieces, then the line.
for line in "$seeds"/transcript/*-line-*; do
  { printf '\001\005'; cat "$line"; } >"$seeds/line_cut/$(basename "$line")"
done
cp tests/fixtures/requests/* "$seeds/request/"
for request in tests/fixtures/requests/*; do
  head -n 1 "$request" | sed -n 's/^[A-Z]* [^?]*?\([^ #]*\).*/\1/p' >"$seeds/query/$(basename "$request")"
done
n=0
for text in 'websocket' 'ws reconnect  backoff' '"exact phrase" word' 'recon* -draft' '-"old plan" new' \
    'unclosed "quote here' 'NEAR(a b) OR title:x AND' 'say"hi"' '"fix"* a* b*' 'scheduleReconnect 日本語'; do
  n=$((n + 1))
  printf '%s' "$text" >"$seeds/match/$n"
done

status=0
for target in transcript line_cut request query match; do
  echo "== ${target}_fuzz: ${seconds} s"
  log=build-fuzz/fuzz/$target.log
  if (cd build-fuzz/fuzz && ./${target}_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 "seeds/$target" >"$target.log" 2>&1); then
    grep -E '^(Done|stat::number_of_executed_units)' "$log"
  else
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
