#!/bin/sh
# Serves one history with two builds of vellumark in turn and compares what
# they give: every digest file the pass writes, the summaries and usage
# files, and the replies of the read-only routes (the list, the summaries,
# each session, digest, conversation page and export, and a few searches).
# For a change that must not change behaviour, such as moving code: the two
# sets should be byte-identical.
#
#   bench/compare_replies.sh OLD_VELLUMARK NEW_VELLUMARK HISTORY [SESSIONS]
#
# HISTORY is a projects folder (as gen_history writes one); SESSIONS (20 by
# default) is how many sessions' own routes are asked for, newest first.
# Each server runs with a home of its own, in a network namespace of its own
# when tests/run_isolated.sh can make one (the port is fixed). Prints the
# differing files, or "identical"; exits 1 when they differ.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 OLD_VELLUMARK NEW_VELLUMARK HISTORY [SESSIONS]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
history=$(cd "$3" && pwd)
sessions=${4:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/vellumark-compare-XXXXXX")
if [ -n "${KEEP:-}" ]; then
  echo "kept in $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi

# Writes the replies of one build into $work/<name>/replies and its digest
# files, summaries file and usage file into $work/<name>/cache. Both builds run in the same home, one after
# the other, since replies name the transcripts' paths.
home=$work/home
mkdir -p "$home/.claude"
ln -s "$history" "$home/.claude/projects"
collect() {
  name=$1 binary=$2
  mkdir -p "$work/$name/replies"
  "$root/tests/run_isolated.sh" env HOME="$home" BINARY="$binary" OUT="$work/$name/replies" \
    SESSIONS="$sessions" sh -c '
    set -eu
    get() { curl -sS --max-time 60 "http://127.0.0.1:4747$1"; }
    "$BINARY" --serve >"$OUT/../server.log" 2>&1 &
    server=$!
    trap "kill $server 2>/dev/null || true" EXIT
    # Until the pass and the search index are done; a server that died
    # or never finishes ends the run.
    wait_for() {
      tries=0
      until get "$1" 2>/dev/null | grep -q "$2"; do
        kill -0 $server 2>/dev/null && [ $((tries += 1)) -lt 3000 ] || { echo "no \"$2\" from $1" >&2; exit 1; }
        sleep 0.2
      done
    }
    wait_for /api/status "\"indexing\": *false"
    wait_for "/api/search?q=the" "\"complete\": *true"
    get /api/sessions >"$OUT/sessions"
    get /api/summaries >"$OUT/summaries"
    ids=$(tr -d "\r" <"$OUT/sessions" | grep -o "\"id\": *\"[^\"]*\"" | cut -d\" -f4 | head -n "$SESSIONS")
    for id in $ids; do
      get "/api/session/$id" | sed "s/\"live\": *[^,}]*/\"live\": null/" >"$OUT/session-$id"
      get "/api/digest/$id" >"$OUT/digest-$id"
      get "/api/transcript/$id" >"$OUT/transcript-$id"
      get "/api/export/$id.md" >"$OUT/export-$id"
    done
    for q in the error "fix bug" "src/*" "-the test"; do
      get "/api/search?q=$(printf %s "$q" | sed "s/ /%20/g")" >"$OUT/search-$(printf %s "$q" | tr -c "a-z" _)"
    done
    kill $server
    wait $server 2>/dev/null || true
  '
  mkdir -p "$work/$name/cache"
  find "$home/.cache/vellumark" -maxdepth 1 -type f \( -name "*.json" -o -name .summaries -o -name .usage \) \
    -exec mv {} "$work/$name/cache/" \;
  # The pass writes these two files' lines in the order its threads finish,
  # and the summaries name each digest file's time of writing: compared as
  # sorted lines, the header without its checksum, the digest times left out.
  for file in .summaries .usage; do
    [ -f "$work/$name/cache/$file" ] || continue
    { head -n 1 "$work/$name/cache/$file" | sed 's/, "checksum": "[0-9a-f]*"//'
      tail -n +2 "$work/$name/cache/$file" | awk -F '\t' -v OFS='\t' -v file="$file" \
        'file == ".summaries" { $4 = "-" } { print }' | LC_ALL=C sort
    } >"$work/$name/cache/$file.sorted"
    rm "$work/$name/cache/$file"
  done
  rm -rf "$home/.cache"
}

collect old "$1"
collect new "$2"
if diff -rq "$work/old/replies" "$work/new/replies" && diff -rq "$work/old/cache" "$work/new/cache"; then
  echo "identical: $(ls "$work/new/replies" | wc -l) replies, $(ls "$work/new/cache" | grep -c '\.json$') digest files," \
    "the summaries and usage files"
else
  exit 1
fi
