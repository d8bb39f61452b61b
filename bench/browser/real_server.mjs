// The real server on a history, for the page's timings that need what a
// user meets rather than generated replies: run them under
// tests/run_isolated.sh, so that the fixed port is theirs alone.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

export const BASE_URL = "http://127.0.0.1:4747";

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function status() {
  try {
    return await (await fetch(`${BASE_URL}/api/status`)).json();
  } catch {
    return null;  // not answering yet
  }
}

// Once the search index is whole, so that its building takes no core from
// what is timed.
export async function searchComplete() {
  for (;;) {
    try {
      const reply = await (await fetch(`${BASE_URL}/api/search?q=parser`)).json();
      if (reply.complete) return;
    } catch {
      // not answering yet
    }
    await sleep(500);
  }
}

// Starts `exe --serve` with HOME set to `home`; `startedAt` is the spawn's
// time on performance.now()'s clock.
export function startServer(exe, home) {
  const startedAt = performance.now();
  const child = spawn(exe, ["--serve"], { env: { ...process.env, HOME: home }, stdio: ["ignore", "ignore", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    startedAt,
    // The progress record once `done` says so, polled every `everyMs`.
    async until(done, everyMs = 50) {
      for (;;) {
        if (child.exitCode !== null) throw new Error(`the server ended with ${child.exitCode}`);
        const progress = await status();
        if (progress && done(progress)) return progress;
        await sleep(everyMs);
      }
    },
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// A HOME whose ~/.claude/projects is the history's, with a cache of its own:
// the server never writes under ~/.claude, so the history is only read.
export function homeWithHistory(historyHome) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-bench-"));
  fs.mkdirSync(path.join(home, ".claude"));
  fs.symlinkSync(path.join(path.resolve(historyHome), ".claude", "projects"), path.join(home, ".claude", "projects"));
  return home;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export function range(values) {
  return `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)}`;
}

// Headless Chromium, as tests/browser runs it, with a profile of its own.
export async function launchChromium() {
  const { chromium } = await import("../../tests/browser/node_modules/playwright-core/index.mjs");
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
  return {
    page: context.pages()[0] || await context.newPage(),
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
