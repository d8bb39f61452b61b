// Times the page in headless Chromium with 10,000 generated sessions: the
// first render after the session list reply arrives, the list painted after
// the page loads, a session view painted after the click, a session of 4,000
// prompts and 2,500 files, and the filter on each keystroke. Goals: first
// render under 500 ms, list painted under 300 ms after load, session view
// under 150 ms after the click, a keystroke under 50 ms.
//
//   node bench/browser/bench.mjs [path of the built index.html]
//
// The page is served with generated replies by a small server on a free
// loopback port, so that only the page's own work is timed. The routes that
// wait on the `claude agents` listing (/api/sessions, /api/session/<id>,
// /api/live) answer TOOL_MS late, as they do with the real tool.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../../tests/browser/node_modules/playwright-core/index.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAGE = process.argv[2] || path.join(HERE, "..", "..", "build", "static", "index.html");
const SESSIONS = 10_000;
const RUNS = 9;
const TYPED = "checkout rounding cent";
const TOOL_MS = 1000;
const BIG_PROMPTS = 4000;
const BIG_FILES = 2500;

const WORDS = ("fix add refactor test parser index cache checkout rounding cent totals page button dark mode "
  + "storefront api gateway retry timeout login oauth token migrate schema database query slow report html "
  + "chart benchmark memory leak crash build cmake ninja docker deploy release notes readme typo lint").split(" ");

function pick(rng, list) {
  return list[Math.floor(rng() * list.length)];
}

function sentence(rng, n) {
  return Array.from({ length: n }, () => pick(rng, WORDS)).join(" ");
}

// A small deterministic generator, so every run times the same list.
function random(seed) {
  return () => {
    seed = (seed * 1664525 + 1013904223) % 4294967296;
    return seed / 4294967296;
  };
}

function generateReply() {
  const rng = random(7);
  const projects = Array.from({ length: 30 }, (_, i) => `/home/me/${pick(rng, ["code", "work", "src"])}/project-${i}`);
  const now = Date.now();
  const sessions = [];
  const live = {};
  for (let i = 0; i < SESSIONS; i++) {
    const ended = now - Math.floor(rng() * 365 * 86400e3);
    const started = ended - Math.floor(rng() * 4 * 3600e3);
    const id = `${i.toString(16).padStart(8, "0")}-0000-4000-8000-${String(i).padStart(12, "0")}`;
    const first = `${sentence(rng, 12)}\n${sentence(rng, 30)}`;
    sessions.push({
      id, cwd: pick(rng, projects), gitBranch: pick(rng, ["main", "dev", `feature/${pick(rng, WORDS)}`, null]),
      started: new Date(started).toISOString(), ended: new Date(ended).toISOString(),
      title: rng() < 0.6 ? sentence(rng, 5) : first.split("\n")[0], firstPrompt: first, lastPrompt: sentence(rng, 8),
      nPrompts: Math.floor(rng() * 40), outputTokens: Math.floor(rng() * 2e6), nWritten: Math.floor(rng() * 8),
      nEdited: Math.floor(rng() * 12), nCommits: Math.floor(rng() * 4), htmlReports: [],
      models: rng() < 0.5 ? ["claude-opus-4-1-20250805"] : ["claude-3-5-haiku-20241022", "claude-sonnet-4-5-20250929"],
      sidechain: rng() < 0.05, size: Math.floor(rng() * 5e6), nSubagents: Math.floor(rng() * 3),
    });
    if (i % 2000 === 0) live[id] = { status: "busy", kind: "interactive", name: null };
  }
  const progress = { done: SESSIONS, total: SESSIONS, indexing: false, initial: false };
  const projectsDir = "/home/me/.claude/projects";
  const newest = [...sessions].sort((a, b) => (a.ended < b.ended ? 1 : -1));
  return {
    whole: JSON.stringify({ sessions, live, progress }),
    summaries: JSON.stringify({ sessions, progress, projectsDir }),
    first: (n) => JSON.stringify({ sessions: newest.slice(0, n), total: SESSIONS, progress, projectsDir }),
    live: JSON.stringify({ live }),
  };
}

// A digest of `prompts` prompts and `files` written files.
function digest(id, prompts, files) {
  const rng = random(11);
  const t = (i) => new Date(Date.now() - (prompts - i) * 60e3).toISOString();
  const written = {};
  for (let i = 0; i < files; i++) {
    written[`/home/me/code/project-1/src/${pick(rng, WORDS)}/${pick(rng, WORDS)}-${i}.ts`] =
      { count: 1 + (i % 3), exists: true, size: 1000 + i, mtime: Date.now() / 1000 - i * 60 };
  }
  return JSON.stringify({
    id, cwd: "/home/me/code/project-1", gitBranch: "main", started: t(0), ended: t(prompts), version: "2.0.0",
    models: ["claude-opus-4-1-20250805"], outputTokens: 123456, nMessages: prompts, nSubagents: 0,
    prompts: Array.from({ length: prompts }, (_, i) => ({ t: t(i), text: `${sentence(rng, 20)}\n${sentence(rng, 30)}` })),
    written, edited: {}, commits: ["Fix the rounding"], tools: { Read: 40, Edit: 12, Bash: 30 },
  });
}

function serve(reply) {
  const big = digest("big", BIG_PROMPTS, BIG_FILES);
  const server = http.createServer((request, response) => {
    const send = (type, body, delay = 0) => setTimeout(() => {
      response.writeHead(200, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
      response.end(body);
    }, delay);
    const url = request.url;
    const id = url.slice(url.lastIndexOf("/") + 1);
    const detail = id === "big" ? big : digest(id, 12, 6);
    if (url === "/") send("text/html; charset=utf-8", fs.readFileSync(PAGE));
    else if (url === "/api/sessions") send("application/json", reply.whole, TOOL_MS);
    else if (url === "/api/summaries") send("application/json", reply.summaries);
    else if (url.startsWith("/api/summaries?first=")) send("application/json", reply.first(Number(url.split("=")[1])));
    else if (url === "/api/live") send("application/json", reply.live, TOOL_MS);
    else if (url.startsWith("/api/session/")) send("application/json", `${detail.slice(0, -1)}, "live": null}`, TOOL_MS);
    else if (url.startsWith("/api/digest/")) send("application/json", detail);
    else send("application/json", JSON.stringify({ done: 1, total: 1, indexing: false, initial: false }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

// Time from each keydown until the next frame after the page has handled it.
function recordKeystrokes() {
  window.keystrokeTimes = [];
  document.addEventListener("keydown", () => {
    const start = performance.now();
    requestAnimationFrame(() => setTimeout(() => window.keystrokeTimes.push(performance.now() - start)));
  }, { capture: true });
}

// Milliseconds from a click on the first row (or a jump to `hash`) until the
// session view's title is painted, and the number of elements in the view.
async function openSession(page, hash) {
  return page.evaluate((target) => new Promise((resolve) => {
    const view = document.getElementById("view-session");
    const start = performance.now();
    const done = () => requestAnimationFrame(() => setTimeout(() => resolve({
      ms: performance.now() - start, nodes: view.querySelectorAll("*").length,
    })));
    const watch = new MutationObserver(() => {
      if (view.querySelector("h1")) {
        watch.disconnect();
        done();
      }
    });
    watch.observe(view, { childList: true, subtree: true });
    if (target) location.hash = target;
    else document.querySelector("#list .row").click();
  }), hash);
}

async function main() {
  const reply = generateReply();
  const server = await serve(reply);
  const url = `http://127.0.0.1:${server.address().port}/`;
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-bench-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium", headless: true, viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const renders = [];
    const painted = [];
    const ready = [];
    const opened = [];
    const bigOpened = [];
    let bigNodes = 0;
    const keystrokes = [];
    for (let run = 0; run < RUNS; run++) {
      // From a blank page, as a user opens it: the time to tear down the
      // previous run's page (a 10,000-row list and a session of 4,000
      // prompts) would otherwise count as this load's.
      await page.goto("about:blank");
      await page.goto(url);
      await page.waitForFunction(() => performance.getEntriesByName("vm:first-render").length > 0);
      renders.push(await page.evaluate(() => performance.getEntriesByName("vm:first-render")[0].duration));
      painted.push(await page.evaluate(() => performance.getEntriesByName("vm:list-painted")[0].startTime));
      ready.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd));
      opened.push((await openSession(page)).ms);
      const big = await openSession(page, "#/session/big");
      bigOpened.push(big.ms);
      bigNodes = big.nodes;
      await page.goto(url);
      await page.waitForFunction(() => performance.getEntriesByName("vm:first-render").length > 0);
      await page.evaluate(recordKeystrokes);
      await page.locator("#filter").focus();
      await page.keyboard.type(TYPED, { delay: 80 });
      for (let i = 0; i < TYPED.length; i++) await page.keyboard.press("Backspace", { delay: 80 });
      await page.waitForTimeout(200);
      keystrokes.push(...await page.evaluate(() => window.keystrokeTimes));
    }
    const rows = await page.locator("#list .row").count();
    const load = os.loadavg().map((n) => n.toFixed(1)).join(" ");
    console.log(`sessions: ${SESSIONS} (reply ${(reply.whole.length / 1e6).toFixed(1)} MB), rows in the page: ${rows}, `
      + `load average ${load} on ${os.cpus().length} cores`);
    console.log(`first render after the reply (${RUNS} loads): ${stats(renders)} — goal 500 ms`);
    console.log(`list painted after load, tool taking ${TOOL_MS} ms (${RUNS} loads): ${stats(painted)} — goal 300 ms`);
    console.log(`  of which the page itself ready (DOMContentLoaded): ${stats(ready)}`);
    console.log(`session view painted after the click (${RUNS} clicks): ${stats(opened)} — goal 150 ms`);
    console.log(`session of ${BIG_PROMPTS} prompts and ${BIG_FILES} files painted (${RUNS} opens): ${stats(bigOpened)}, `
      + `${bigNodes} elements in the view`);
    console.log(`filter per keystroke (${keystrokes.length} keys): ${stats(keystrokes)} — goal 50 ms`);
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
    server.close();
  }
}

await main();
