#!/bin/sh
# Compares Vellumark's usage figures (GET /api/usage?group=session) with the
# npm reporter ccusage (`ccusage session --json --offline`) on one history,
# session by session: the four token counts must be equal, and the costs
# within 0.5% where both price the models. ccusage is run from npm in a
# temporary folder, with CLAUDE_CONFIG_DIR pointing at the history; it is
# only run, never copied. (Its native build is for linux-x64 here; on
# another machine name the package of that platform.)
#
#   sh bench/usage_vs_ccusage.sh <vellumark> <HOME of the history> [ccusage version]
#
# Our server is started on the fixed port with HOME set to the history, in
# a network namespace of its own (tests/run_isolated.sh), so that it meets
# no other server on a shared machine. The history is HOME/.claude/projects/...; a generated one
# comes from build/bench/gen_history. Prints one line per session that
# differs, then a summary line; exits 1 when any token count differs.
#
# ccusage counts a message (message.id and requestId) once in the whole
# history, where we count it once per session: a transcript whose messages
# another session's transcript repeats is reported by ccusage without them,
# or not at all.
set -eu
exe=$1
home=$2
version=${3:-20.0.24}  # 20.0.26 has no native build for linux-x64 on npm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tests/run_isolated.sh" sh -c '
  HOME=$1 "$2" --serve >/dev/null 2>&1 &
  server=$!
  # The first pass has ended once the progress record says so.
  until curl -sf http://127.0.0.1:4747/api/status 2>/dev/null | grep -q "\"initial\": false"; do sleep 0.2; done
  curl -sf "http://127.0.0.1:4747/api/usage?group=session" >"$3"
  kill $server' sh "$home" "$exe" "$work/ours.json"
(cd "$work" && npm init -y >/dev/null 2>&1 && npm install --no-audit --no-fund --silent "ccusage@$version" "@ccusage/ccusage-linux-x64@$version" >/dev/null 2>&1)
(cd "$work" && CLAUDE_CONFIG_DIR=$home/.claude TZ=${TZ:-UTC} ./node_modules/.bin/ccusage session --json --offline) >"$work/theirs.json"

node - "$work/ours.json" "$work/theirs.json" <<'JS'
const fs = require("fs");
const ours = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const theirs = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
// ccusage names a session by its transcript's id, as "period".
const byId = new Map();
for (const s of theirs.session || []) byId.set(s.period, s);
let tokenDiffs = 0, costDiffs = 0, compared = 0, missing = 0, worst = 0, unpriced = 0;
for (const row of ours.rows) {
  const t = byId.get(row.key);
  if (!t) { missing++; console.log(`${row.key}: not in ccusage's report`); continue; }
  byId.delete(row.key);
  compared++;
  const pairs = [["inputTokens", "inputTokens"], ["outputTokens", "outputTokens"],
    ["cacheCreationTokens", "cacheCreationTokens"], ["cacheReadTokens", "cacheReadTokens"]];
  for (const [a, b] of pairs) {
    if (row[a] !== t[b]) { tokenDiffs++; console.log(`${row.key}: ${a} ${row[a]} vs ${t[b]}`); }
  }
  // A model we do not price (such as "<synthetic>", Claude Code's own error
  // replies) costs nothing in ccusage's report, so the priced part compares.
  if (row.cost !== null && t.totalCost > 0) {
    const off = Math.abs(row.cost - t.totalCost) / t.totalCost;
    worst = Math.max(worst, off);
    if (off > 0.005) { costDiffs++; console.log(`${row.key}: cost ${row.cost.toFixed(4)} vs ${t.totalCost.toFixed(4)} (${(100 * off).toFixed(2)}%)`); }
  }
  if (row.unpriced) {
    unpriced++;
    console.log(`${row.key}: no price here for ${row.by.filter((p) => p.cost === null).map((p) => p.key).join(", ")}`);
  }
}
for (const id of byId.keys()) console.log(`${id}: only in ccusage's report`);
console.log(`sessions compared ${compared}, token differences ${tokenDiffs}, costs past 0.5% ${costDiffs}, with a model unpriced here ${unpriced}, `
  + `largest cost difference ${(100 * worst).toFixed(3)}%, ours only ${missing}, theirs only ${byId.size}; `
  + `totals: ours $${ours.totals.cost.toFixed(2)}, ccusage $${(theirs.totals?.totalCost ?? 0).toFixed(2)}`);
process.exit(tokenDiffs ? 1 : 0);
JS
