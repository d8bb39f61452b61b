// Runs the real server on a fixture home and drives the page in Debian's
// headless Chromium. The tests run in a network namespace of their own
// (tests/run_isolated.sh), so the fixed port is theirs alone.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const BASE_URL = "http://127.0.0.1:4747";
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const HERE = path.dirname(fileURLToPath(import.meta.url));
const FAKE_CLAUDE = path.join(HERE, "..", "fixtures", "fake_claude");
const WAIT_MS = 30_000;

export function serverExecutable() {
  const exe = process.env.VELLUMARK_EXE;
  if (!exe || !fs.existsSync(exe)) {
    throw new Error("set VELLUMARK_EXE to the built vellumark executable");
  }
  return exe;
}

// A fake program that records its arguments, one file per call, in `dir`.
function recorder(dir) {
  return `#!/bin/sh\nn=1\nwhile ! mkdir "${dir}/$n" 2>/dev/null; do n=$((n + 1)); done\n`
    + `printf '%s\\0' "$0" "$@" > "${dir}/$n/args"\nexit 0\n`;
}

// A temporary HOME with the fake claude, and fake desktop programs first on
// the search path that record how the server called them.
export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-page-"));
  const localBin = path.join(home, ".local", "bin");
  fs.mkdirSync(localBin, { recursive: true });
  fs.copyFileSync(FAKE_CLAUDE, path.join(localBin, "claude"));
  fs.chmodSync(path.join(localBin, "claude"), 0o755);
  fs.mkdirSync(path.join(home, ".fake-claude"), { recursive: true });
  const fakeBin = path.join(home, "fake-bin");
  const calls = path.join(home, "desktop-calls");
  fs.mkdirSync(fakeBin);
  fs.mkdirSync(calls);
  for (const name of ["x-terminal-emulator", "xdg-open", "gdbus", "dbus-send", "osascript", "open"]) {
    fs.writeFileSync(path.join(fakeBin, name), recorder(calls), { mode: 0o755 });
  }
  return { home, fakeBin, calls };
}

// Every recorded desktop call as its argument list, program name first.
export function desktopCalls(env) {
  return fs.readdirSync(env.calls)
    .sort((a, b) => Number(a) - Number(b))
    .map((n) => path.join(env.calls, n, "args"))
    .filter((file) => fs.existsSync(file))
    .map((file) => fs.readFileSync(file, "utf8").split("\0").slice(0, -1));
}

export function steerClaude(env, mode, files) {
  const dir = path.join(env.home, ".fake-claude");
  for (const name of fs.readdirSync(dir)) {
    if (name.startsWith(`${mode}.`)) fs.rmSync(path.join(dir, name));
  }
  for (const [suffix, text] of Object.entries(files)) {
    fs.writeFileSync(path.join(dir, `${mode}.${suffix}`), text);
  }
}

async function getJson(url) {
  const response = await fetch(url);
  return response.json();
}

export async function waitFor(check, what, timeoutMs = WAIT_MS) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

export async function startServer(env) {
  const child = spawn(serverExecutable(), ["--serve"], {
    env: { ...process.env, HOME: env.home, PATH: `${env.fakeBin}:${process.env.PATH}`, TERMINAL: "" },
    cwd: env.home,
    stdio: ["ignore", "ignore", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    const status = await getJson(`${BASE_URL}/api/status`);
    return status.initial === false && status.indexing === false;
  }, "the first index pass");
  return { child, exited };
}

export async function stopServer(server) {
  if (!server || server.child.exitCode !== null || server.child.signalCode !== null) return;
  server.child.kill("SIGTERM");
  const timer = setTimeout(() => server.child.kill("SIGKILL"), 5000);
  await server.exited;
  clearTimeout(timer);
}

export async function launchBrowser(viewport = { width: 1280, height: 900 }) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: BASE_URL });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// The one page of a test run. It records console errors and uncaught
// exceptions in `problems`, which no test may leave behind.
export async function firstPage(browser) {
  const page = browser.context.pages()[0] || await browser.context.newPage();
  page.problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") page.problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => page.problems.push(`page error: ${error.message}`));
  return page;
}

// The server and one browser page for the tests of a file: `prepare`
// writes the fixture under env.home first. After each test the page must
// have logged no error; at the end both go and the home is removed. The
// returned object holds `server`, `browser` and `page` once they run.
export function usePage(env, prepare) {
  const run = {};
  before(async () => {
    prepare();
    run.server = await startServer(env);
    run.browser = await launchBrowser();
    run.page = await firstPage(run.browser);
  });
  afterEach(() => {
    const problems = run.page.problems.splice(0);
    assert.deepEqual(problems, [], "console errors on the page");
  });
  after(async () => {
    await run.browser?.close();
    await stopServer(run.server);
    fs.rmSync(env.home, { recursive: true, force: true });
  });
  return run;
}
