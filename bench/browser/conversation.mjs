// Times the conversation view in headless Chromium on a generated 5,000-entry
// session: a page of 200 entries from its reply to the frame that shows it
// (goal ≤ 150 ms), and a scripted scroll from the top to the end while pages
// load (goal: no frame over 50 ms), with the most entries the document held
// at once on the way.
//
//   node bench/browser/conversation.mjs [path of the built index.html]
//
// The page is served with generated /api/session and /api/transcript replies
// by a small server on a free loopback port, so only the page's work is timed.
// The same scroll then runs over a static page of as many entries that does
// no work at all: what frames over 50 ms it has are the machine's (a busy or
// virtual machine stalls now and then), to read beside the page's.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE = process.argv[2] || path.join(HERE, "..", "..", "build", "static", "index.html");
const ID = "cccccccc-0000-4000-8000-000000005000";
const TOTAL = 5000;
const RUNS = 5;
const SCROLL_STEP = 250;  // pixels a frame: about 15,000 px a second

const REPLY = [
  "## Found it", "", "The total is summed in floats; a cent goes missing on some carts:", "",
  "```js", "const total = items.reduce((sum, item) => sum + item.price, 0);", "export function round(x) { return Math.round(x * 100) / 100; }", "```", "",
  "| case | before | after |", "| --- | --- | --- |", "| 0.1 + 0.2 | 0.30000000000000004 | 0.30 |", "| 1.005 | 1 | 1.01 |", "",
  "- sum cents, not floats", "- round once, at the end", "- see [the notes](https://example.invalid/notes)",
].join("\n");
const OUTPUT = Array.from({ length: 40 }, (_, i) => `src/cart/totals_${i}.js:${i * 7}: const total = sum(items)`).join("\n");

// Entry n of the generated session: rounds of a prompt, a reply, and three
// calls with their results.
function entry(n) {
  const round = Math.floor(n / 8);
  const t = new Date(Date.UTC(2026, 2, 1) + n * 1000).toISOString();
  switch (n % 8) {
    case 0: return { n, t, kind: "prompt", text: `Round ${round}: the totals are off by a cent again`, prompt: round };
    case 1: return { n, t, kind: "reply", text: REPLY, model: "claude-opus-4-1-20250805" };
    case 2: case 4: case 6:
      return { n, t, kind: "call", tool: "Bash", summary: "grep -rn total src/cart", id: `c${n}` };
    default:
      return { n, t, kind: "result", id: `c${n - 1}`, length: OUTPUT.length, isError: n % 16 === 7, text: OUTPUT };
  }
}

function digest() {
  return {
    id: ID, path: "/bench.jsonl", size: 5e7, cwd: "/home/me/code/shop", gitBranch: "main", version: "2.0.1",
    started: "2026-03-01T00:00:00Z", ended: "2026-03-01T02:00:00Z", aiTitle: "Cart rounding", firstPrompt: "Round 0",
    lastPrompt: null, models: ["claude-opus-4-1-20250805"], sidechain: false, nMessages: 3,
    outputTokens: 1000, tools: { Bash: 3 }, prompts: [0, 1, 2].map((i) => ({ t: null, text: `Round ${i}` })),
    written: {}, edited: {}, commits: [], nSubagents: 0, live: null,
  };
}

// The static page of the control scroll: the entries' text as plain
// elements, in a scroller of the same id and size as the session view's.
function stillPage() {
  const entries = Array.from({ length: TOTAL }, (_, n) => {
    const e = entry(n);
    const text = e.kind === "result" ? e.text.split("\n")[0] : e.text || e.summary;  // results are folded
    return `<article class="ce" data-n="${n}"><header>${e.kind} ${e.t}</header><pre>${text.replace(/</g, "&lt;")}</pre></article>`;
  });
  return `<!doctype html><html><body style="margin:0"><main id="view-session" style="height:100vh;overflow:auto">`
    + `<div class="convo-list">${entries.join("")}</div></main></body></html>`;
}

function serve() {
  const page = fs.readFileSync(PAGE);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    const json = (body) => {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (url.pathname === "/still") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(stillPage());
    } else if (url.pathname === "/") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(page);
    } else if (url.pathname === "/api/summaries") {
      json({ sessions: [], progress: { done: 0, total: 0, indexing: false, initial: false }, projectsDir: "/p" });
    } else if (url.pathname === "/api/live") {
      json({ live: {} });
    } else if (url.pathname === "/api/status") {
      json({ done: 0, total: 0, indexing: false, initial: false });
    } else if (url.pathname.startsWith("/api/digest/")) {
      json(digest());
    } else if (url.pathname.startsWith("/api/transcript/")) {
      const from = Number(url.searchParams.get("from") || 0);
      const limit = Number(url.searchParams.get("limit") || 100);
      const entries = [];
      for (let n = from; n < Math.min(TOTAL, from + limit); n++) entries.push(entry(n));
      json({ id: ID, agentId: null, total: TOTAL, prompts: TOTAL / 8, from, entries });
    } else {
      response.writeHead(404, { "Content-Type": "application/json" });
      response.end("{\"error\": \"not found\"}");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// In the page: when a transcript reply's text has arrived, and the first
// frame after the conversation's list next changes.
function instrument() {
  window.pageTimes = [];
  const fetched = [];
  const original = window.fetch;
  window.fetch = async (...args) => {
    const response = await original(...args);
    if (!String(args[0]).includes("/api/transcript/")) return response;
    const text = response.text.bind(response);
    response.text = async () => {
      const body = await text();
      fetched.push(performance.now());
      return body;
    };
    return response;
  };
  new MutationObserver((changes) => {
    if (!changes.some((c) => c.target.classList && c.target.classList.contains("convo-list") && c.addedNodes.length > 0)) return;
    const start = fetched.shift();
    if (start === undefined) return;
    requestAnimationFrame(() => setTimeout(() => window.pageTimes.push(performance.now() - start)));
  }).observe(document, { childList: true, subtree: true });
}

async function scrollToEnd(page) {
  return page.evaluate(({ step, total }) => new Promise((resolve) => {
    const view = document.getElementById("view-session");
    const frames = [];
    let most = 0;
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      view.scrollTop += step;
      most = Math.max(most, document.querySelectorAll(".convo-list .ce").length);
      const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 2;
      if (document.querySelector(`.convo-list .ce[data-n="${total - 1}"]`) && atEnd) resolve({ frames: frames.slice(1), most });
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), { step: SCROLL_STEP, total: TOTAL });
}

function frameStats(frames) {
  const sorted = [...frames].sort((a, b) => a - b);
  return `${frames.length} frames, median ${sorted[sorted.length >> 1].toFixed(1)} ms, `
    + `p95 ${sorted[Math.floor(sorted.length * 0.95)].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms, `
    + `over 50 ms: ${frames.filter((f) => f > 50).length}`;
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-bench-"));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const page = context.pages()[0] || await context.newPage();
  page.on("crash", () => console.error("the page crashed"));
  await page.addInitScript(instrument);
  const pageTimes = [];
  for (let run = 0; run < RUNS; run++) {
    await page.goto(`${base}/#/session/${ID}`);
    await page.waitForFunction(() => window.pageTimes.length > 0);
    pageTimes.push(...await page.evaluate(() => window.pageTimes.splice(0)));
  }
  pageTimes.sort((a, b) => a - b);
  console.log(`200-entry page, reply to frame: median ${pageTimes[pageTimes.length >> 1].toFixed(1)} ms, max ${pageTimes.at(-1).toFixed(1)} ms (${pageTimes.length} pages)`);

  await page.goto(`${base}/#/session/${ID}`);
  await page.waitForFunction(() => document.querySelectorAll(".convo-list .ce").length > 0);
  const { frames, most } = await scrollToEnd(page);
  const later = await page.evaluate(() => window.pageTimes.splice(0));
  console.log(`scroll to the end of ${TOTAL} entries: ${frameStats(frames)}; at most ${most} entries in the page at once`);
  if (later.length) console.log(`pages loaded while scrolling, reply to frame: max ${Math.max(...later).toFixed(1)} ms (${later.length} pages)`);

  await page.goto(`${base}/still`);
  await page.waitForTimeout(1000);  // laid out and painted before the clock starts, as the session view was
  console.log(`the same scroll over a static page that does no work: ${frameStats((await scrollToEnd(page)).frames)}`);
} finally {
  await context.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
  server.close();
}
