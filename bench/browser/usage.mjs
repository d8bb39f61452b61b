// Times the Usage view in headless Chromium over the real server and a
// history: from the arrival of the /api/usage reply to the chart drawn (the
// page's `vm:usage-drawn` measure; goal ≤ 200 ms), and to the next frame
// painted with the table under it. Each view is opened on a fresh page, as
// from a bookmark (its first chart also runs the chart library's script),
// and then its range is changed in the page to the last 30 days.
//
//   tests/run_isolated.sh node bench/browser/usage.mjs build/vellumark <HOME of the history> [runs]
//
// HOME holds the history under .claude/projects (gen_history writes one);
// the server indexes it into HOME's cache as it would (at once when it was
// served before), and the clock starts once the pass and the search index
// are done.
import os from "node:os";
import { BASE_URL, launchChromium, median, range, searchComplete, startServer } from "./real_server.mjs";

const [exe, history, runsArg] = process.argv.slice(2);
if (!exe || !history) {
  console.error("usage: node bench/browser/usage.mjs VELLUMARK HOME [runs]");
  process.exit(2);
}
const RUNS = Number(runsArg || 7);
// The default view is the whole history by day, stacked by model.
const VIEWS = [
  ["whole history by day, by model (the default)", "#/usage"],
  ["whole history by day, by project", "#/usage?by=project"],
  ["whole history by week, by model", "#/usage?group=week"],
];

// For each chart drawn: the measure, and the time from the reply to the
// frame painted after it, with the reply's bytes.
function recordDraws() {
  window.usageDraws = [];
  const measure = performance.measure.bind(performance);
  performance.measure = (name, ...marks) => {
    const entry = measure(name, ...marks);
    if (name === "vm:usage-drawn") {
      const reply = performance.getEntriesByName("vm:usage-reply").pop();
      const sent = performance.getEntriesByType("resource").filter((r) => r.name.includes("/api/usage?")).pop();
      requestAnimationFrame(() => setTimeout(() => window.usageDraws.push({
        drawn: entry.duration, painted: performance.now() - reply.startTime, bytes: sent ? sent.encodedBodySize : 0,
      })));
    }
    return entry;
  };
}

async function nextDraw(page, count) {
  await page.waitForFunction((n) => window.usageDraws.length >= n, count, { timeout: 60_000 });
  return page.evaluate((n) => window.usageDraws[n - 1], count);
}

function line(name, draws) {
  const drawn = draws.map((d) => d.drawn);
  const painted = draws.map((d) => d.painted);
  return `${name.padEnd(50)} ${String(Math.round(draws[0].bytes / 1024)).padStart(6)} kB  `
    + `drawn median ${median(drawn).toFixed(0).padStart(4)} ms (${range(drawn)})  `
    + `painted median ${median(painted).toFixed(0).padStart(4)} ms (${range(painted)})`;
}

const server = startServer(exe, history);
const browser = await launchChromium();
try {
  const ready = await server.until((p) => p.initial === false && p.indexing === false, 200);
  await searchComplete();
  console.log(`${ready.total} sessions; load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  const { page } = browser;
  await page.addInitScript(recordDraws);
  for (const [name, hash] of VIEWS) {
    const opened = [];
    const changed = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto("about:blank");
      await page.goto(`${BASE_URL}/${hash}`);
      opened.push(await nextDraw(page, 1));
      await page.selectOption('select[data-usage="range"]', "30");
      changed.push(await nextDraw(page, 2));
    }
    console.log(line(name, opened));
    console.log(line("  then the last 30 days", changed));
  }
  console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}; goal: drawn ≤ 200 ms`);
} finally {
  await browser.close();
  await server.stop();
}
