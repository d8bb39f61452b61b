// Times a first start as a new user meets it: an empty cache, the server
// started, the page opened as soon as it answers, until the list shows its
// first screen (goal: within 1 s of the start at 10,000 sessions) and then
// 50 sessions; it prints what the list's count said at that moment, and when
// the first pass ended, for the rest streaming in.
//
//   tests/run_isolated.sh node bench/browser/first_screen.mjs build/vellumark <HOME of the history> [runs]
//
// Each run starts in a HOME of its own whose ~/.claude/projects is the
// history's, so its cache is empty. The transcripts are read from the page
// cache as a run before left them (warm), which the figures assume.
import fs from "node:fs";
import os from "node:os";
import { performance } from "node:perf_hooks";
import { BASE_URL, homeWithHistory, launchChromium, median, range, sleep, startServer } from "./real_server.mjs";

const [exe, history, runsArg] = process.argv.slice(2);
if (!exe || !history) {
  console.error("usage: node bench/browser/first_screen.mjs VELLUMARK HOME [runs]");
  process.exit(2);
}
const RUNS = Number(runsArg || 3);
const SCREEN_ROWS = 50;

// The page as soon as the server answers for it.
async function openWhenAnswering(page) {
  for (;;) {
    try {
      await page.goto(`${BASE_URL}/`);
      return;
    } catch {
      await sleep(20);
    }
  }
}

// How many sessions the list holds now (every row says of how many it is).
function listed(page) {
  return page.evaluate(() => Number(document.querySelector("#list .row")?.getAttribute("aria-setsize") || 0));
}

const browser = await launchChromium();
const { page } = browser;
const figures = { answered: [], firstRow: [], screen: [], passEnded: [] };
try {
  console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
  for (let run = 0; run < RUNS; run++) {
    await page.goto("about:blank");
    const home = homeWithHistory(history);
    const server = startServer(exe, home);
    try {
      await openWhenAnswering(page);
      const since = (at) => at - server.startedAt;
      figures.answered.push(since(performance.now()));
      await page.locator("#list .row").first().waitFor({ timeout: 120_000 });
      figures.firstRow.push(since(performance.now()));
      await page.waitForFunction((n) => Number(document.querySelector("#list .row")?.getAttribute("aria-setsize")) >= n,
        SCREEN_ROWS, { timeout: 120_000, polling: "raf" });
      figures.screen.push(since(performance.now()));
      const count = await page.locator("#count").innerText();
      const atScreen = await listed(page);
      const ended = await server.until((p) => p.initial === false, 100);
      figures.passEnded.push(since(performance.now()));
      console.log(`run ${run + 1}: ${atScreen} listed: "${count}"; ${ended.total} sessions at the pass's end`);
    } finally {
      await server.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
  const show = (name, values) => console.log(`${name.padEnd(40)} median ${median(values).toFixed(0).padStart(6)} ms (${range(values)})`);
  show("server answers the page", figures.answered);
  show("first row shown", figures.firstRow);
  show(`${SCREEN_ROWS} sessions listed`, figures.screen);
  show("first pass ended", figures.passEnded);
  console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}; goal: ${SCREEN_ROWS} listed within 1,000 ms`);
} finally {
  await browser.close();
}
