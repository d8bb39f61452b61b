// The page against the real server: list, filter, session view, resume,
// ask, file view, indexing progress and quit, in headless Chromium.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { writeLiveEntry, writeTranscript } from "./fixtures.mjs";
import {
  BASE_URL, desktopCalls, makeHome, steerClaude, usePage, waitFor,
} from "./harness.mjs";

const HOUR = 3_600_000;
const NOW = Date.now();
// A 1x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");

const env = makeHome();
const shop = path.join(env.home, "code", "shop");
const vellum = path.join(env.home, "code", "vellumark");
const files = {
  report: path.join(shop, "rounding report.html"),
  notes: path.join(shop, "notes.txt"),
  chart: path.join(shop, "chart.png"),
  big: path.join(shop, "big.log"),
  gone: path.join(shop, "gone.txt"),
  cart: path.join(shop, "cart.js"),
};
const LONG_PROMPT = `Here is the whole failing case list:\n${"0.1 + 0.2 should be 0.3 but shows 0.30000000000000004; ".repeat(10)}`;
const sessions = {
  checkout: {
    id: "11111111-1111-4111-8111-111111111111", cwd: shop, branch: "fix/rounding", end: NOW - 2 * HOUR,
    title: "Fix checkout rounding",
    prompts: ["The totals on the checkout page are off by a cent", "Write a report of the rounding cases as html",
      LONG_PROMPT, "commit this"],
    writes: [files.report, files.notes, files.chart, files.big, files.gone], edits: [files.cart],
    commits: ["Fix rounding in checkout totals"], subagents: 1,
  },
  parser: {
    id: "22222222-2222-4222-8222-222222222222", cwd: vellum, branch: "main", end: NOW - 26 * HOUR,
    prompts: ["Speed up the transcript parser with simdjson"], tokensPerReply: 1500, model: "claude-sonnet-4-5-20250929",
  },
  side: {
    id: "33333333-3333-4333-8333-333333333333", cwd: vellum, end: NOW - 5 * HOUR, sidechain: true,
    prompts: ["Sidechain helper prompt"],
  },
  old: {
    id: "44444444-4444-4444-8444-444444444444", cwd: shop, branch: "main", end: NOW - 10 * 24 * HOUR,
    title: "Storefront dark mode", prompts: ["Add a dark mode to the storefront"],
  },
};
const TITLES = ["Fix checkout rounding", "Speed up the transcript parser with simdjson", "Storefront dark mode"];

function writeFixture() {
  fs.mkdirSync(shop, { recursive: true });
  fs.mkdirSync(vellum, { recursive: true });
  fs.writeFileSync(files.report, "<!doctype html><title>r</title><h1>Rounding cases</h1>");
  fs.writeFileSync(files.notes, "first line\nsecond line\nthird line\n");
  fs.writeFileSync(files.chart, PNG);
  fs.writeFileSync(files.big, "x".repeat(200_001));
  fs.writeFileSync(files.cart, "export const total = 1;\n");
  for (const s of Object.values(sessions)) writeTranscript(env.home, s);
  writeLiveEntry(env.home, { sessionId: sessions.parser.id, status: "busy", kind: "interactive" });
}

function localDay(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

let server;
let page;

async function listTitles() {
  return page.locator("#list .row .title").allTextContents();
}

async function openList(address = "/") {
  await page.goto(`${BASE_URL}${address}`);
  await page.locator("#list .row").first().waitFor();
}

async function noticeText(text) {
  await page.locator(".notice", { hasText: text }).first().waitFor();
}

// The tool runs of the one-shot prompt, as the fake claude records them.
function askCalls() {
  const dir = path.join(env.home, ".fake-claude", "calls");
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).map((n) => path.join(dir, n))
    .filter((call) => fs.existsSync(path.join(call, "args")) && fs.readFileSync(path.join(call, "args"), "utf8").startsWith("-p\0"));
}

function latestAskPid() {
  const calls = askCalls().sort((a, b) => Number(path.basename(b)) - Number(path.basename(a)));
  const pidFile = calls.length ? path.join(calls[0], "pid") : "";
  return pidFile && fs.existsSync(pidFile) ? fs.readFileSync(pidFile, "utf8").trim() : "";
}

// Gone, or a zombie no one has reaped yet: either way it runs no more.
function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

function requestBody(request) {
  return JSON.parse(request.postData() || "{}");
}

describe("the page", () => {
  const run = usePage(env, writeFixture);
  before(() => ({ server, page } = run));

  test("lists the sessions newest first with their facts and live badges", async () => {
    await openList();
    assert.deepEqual(await listTitles(), TITLES);
    const rows = page.locator("#list .row");
    const first = rows.nth(0);
    const text = await first.innerText();
    for (const fact of ["code/shop", "fix/rounding", "4 prompts", "5 written", "1 edited", "1 commit",
      "opus 4.1", "1 subagent", "The totals on the checkout page are off by a cent", " KB"]) {
      assert.ok(text.includes(fact), `first row shows ${fact}: ${text}`);
    }
    assert.equal(await first.locator(".proj").getAttribute("title"), shop);
    assert.match(await first.locator("time").innerText(), /\d:\d\d/, "the time of day on the row");
    assert.match(await first.locator("time").getAttribute("title"), /\(2 h ago\)$/, "exact and relative time on hover");
    assert.equal(await first.locator(".title").getAttribute("dir"), "auto");
    const headings = await page.locator("#list .date-head").allInnerTexts();
    assert.equal(headings[0], new Date(sessions.checkout.end).getDate() === new Date().getDate() ? "Today" : "Yesterday");
    assert.equal(await first.locator(".badge").count(), 0);
    assert.equal(await rows.nth(1).locator(".badge").innerText(), "busy · interactive");
    assert.ok((await rows.nth(1).innerText()).includes("sonnet 4.5"));
    assert.equal(await page.locator("#list").getAttribute("role"), "listbox");
    assert.equal(await first.getAttribute("role"), "option");

    await page.locator("#sidechains").check();
    assert.ok((await listTitles()).includes("Sidechain helper prompt"));
    assert.ok(page.url().includes("side=1"));
    await page.goBack();
    assert.deepEqual(await listTitles(), TITLES);
  });

  test("filters as you type, highlights the words and keeps the filter in the address", async () => {
    await openList();
    await page.locator("#filter").fill("PARSER");
    assert.deepEqual(await listTitles(), [TITLES[1]]);
    assert.deepEqual(await page.locator("#list .row .title mark").allTextContents(), ["parser"]);
    await page.waitForURL(/q=PARSER/);

    await page.locator("#filter").fill("checkout cent");
    assert.deepEqual(await listTitles(), [TITLES[0]]);
    await page.locator("#filter").fill("checkout nowhere");
    assert.deepEqual(await listTitles(), []);
    await page.locator(".empty").waitFor();
    await page.locator("#filter").fill("dark");
    await page.waitForURL(/q=dark/);
    await page.reload();
    await page.locator("#list .row").first().waitFor();
    assert.equal(await page.locator("#filter").inputValue(), "dark");
    assert.deepEqual(await listTitles(), [TITLES[2]]);
  });

  test("a project picker with counts narrows the list", async () => {
    await openList();
    await page.locator("#project option", { hasText: "code/shop (2)" }).waitFor({ state: "attached" });
    const options = await page.locator("#project option").allTextContents();
    assert.deepEqual(options, ["All projects (3)", "code/shop (2)", "code/vellumark (1)"]);
    await page.locator("#project").selectOption(shop);
    assert.deepEqual(await listTitles(), [TITLES[0], TITLES[2]]);
    await page.locator("#live-only").check();
    assert.deepEqual(await listTitles(), []);
    await page.goBack();
    await page.goBack();
    assert.deepEqual(await listTitles(), TITLES);
    // The picker is brought up to date when the page is next idle.
    await waitFor(async () => (await page.locator("#project").inputValue()) === "", "the picker back at all projects");
  });

  test("the keyboard moves through the list, opens a session and goes back", async () => {
    await openList();
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "filter");
    await page.keyboard.press("Escape");
    await page.keyboard.press("j");
    await page.keyboard.press("j");
    await page.keyboard.press("k");
    assert.equal(await page.locator('#list .row[aria-selected="true"] .title').innerText(), TITLES[1]);
    await page.keyboard.press("Enter");
    await page.locator("#view-session h1", { hasText: TITLES[1] }).waitFor();
    assert.ok(page.url().endsWith(`#/session/${sessions.parser.id}`));
    await page.keyboard.press("Escape");
    await page.locator("#view-list").waitFor();
    assert.equal(await page.locator('#list .row[aria-selected="true"] .title').innerText(), TITLES[1]);

    await page.locator("#clear").focus();
    await page.keyboard.press("Enter");
    assert.ok(!page.url().includes("#/session/"), "Enter on a button presses the button");
  });

  test("the session view shows prompts, files, reports, commits and tool use", async () => {
    await openList();
    await page.locator("#list .row").first().click();
    const view = page.locator("#view-session");
    await view.locator("h1", { hasText: TITLES[0] }).waitFor();
    const facts = await view.locator(".facts").innerText();
    for (const fact of [shop, "fix/rounding", "1.0.89", "opus 4.1", "haiku 3.5"]) {
      assert.ok(facts.includes(fact), `facts show ${fact}`);
    }
    const prompts = view.locator(".prompts li .ptext");
    assert.equal(await prompts.count(), 4);
    assert.equal(await prompts.nth(0).innerText(), sessions.checkout.prompts[0]);
    const fold = view.locator(".prompts li").nth(2).locator("button.more");
    assert.equal(await fold.getAttribute("aria-expanded"), "false");
    await fold.click();
    assert.equal(await fold.getAttribute("aria-expanded"), "true");

    const written = view.locator("section", { hasText: "Files written" }).locator("tbody tr");
    assert.equal(await written.count(), 5);
    const notes = written.filter({ hasText: "notes.txt" });
    assert.ok((await notes.innerText()).includes("34 B"));
    const gone = written.filter({ hasText: "gone.txt" });
    assert.ok((await gone.innerText()).includes("no longer exists"));
    assert.ok(await gone.locator("[data-act=view]").isDisabled());
    assert.ok((await view.locator("section", { hasText: "Files edited" }).innerText()).includes("cart.js"));

    const report = view.locator("iframe.report");
    assert.equal(await report.getAttribute("sandbox"), "allow-scripts allow-popups");
    assert.equal(await report.getAttribute("src"), `/api/raw?path=${encodeURIComponent(files.report)}`);
    assert.ok((await view.locator(".commits").innerText()).includes("Fix rounding in checkout totals"));
    const tools = await view.locator(".bars").getAttribute("aria-label");
    assert.ok(tools.includes("Write 5") && tools.includes("Edit 1") && tools.includes("Bash 1"), tools);
  });

  test("resume and fork ask the server with the session's id and folder", async () => {
    await page.goto(`${BASE_URL}/#/session/${sessions.checkout.id}`);
    const view = page.locator("#view-session");
    await view.locator("h1", { hasText: TITLES[0] }).waitFor();
    const before = desktopCalls(env).length;

    const [resume] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/resume") && r.method() === "POST"),
      view.locator("[data-act=resume]").click(),
    ]);
    assert.deepEqual(requestBody(resume), { id: sessions.checkout.id, cwd: shop, fork: false });
    await noticeText("Resumed in a new terminal window");

    const [fork] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/resume") && r.method() === "POST"),
      view.locator("[data-act=fork]").click(),
    ]);
    assert.deepEqual(requestBody(fork), { id: sessions.checkout.id, cwd: shop, fork: true });
    await noticeText("Forked in a new terminal window");

    const calls = await waitFor(() => {
      const all = desktopCalls(env).slice(before);
      return all.length >= 2 && all;
    }, "two terminal windows");
    const line = `cd '${shop}' && claude --resume '${sessions.checkout.id}'`;
    assert.ok(calls[0].join(" ").includes(line), calls[0].join(" "));
    assert.ok(!calls[0].join(" ").includes("--fork-session"));
    assert.ok(calls[1].join(" ").includes(`${line} --fork-session`), calls[1].join(" "));

    const [byKey] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/resume")),
      page.keyboard.press("r"),
    ]);
    assert.deepEqual(requestBody(byKey), { id: sessions.checkout.id, cwd: shop, fork: false });

    await view.locator("[data-act=copy]").click();
    await noticeText("Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), line);
  });

  test("r resumes the selected session from the list", async () => {
    await openList();
    await page.locator("#list").focus();
    await page.keyboard.press("j");
    const [resume] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith("/api/resume")),
      page.keyboard.press("r"),
    ]);
    assert.deepEqual(requestBody(resume), { id: sessions.parser.id, cwd: vellum, fork: false });
    await noticeText("Resumed");
  });

  test("an ask lists the matches in order, and each opens its session", async () => {
    const answer = [
      { id: sessions.old.id, reason: "It added a dark mode", confidence: 0.8 },
      { id: sessions.checkout.id, reason: "Also the storefront", confidence: 0.3 },
    ];
    steerClaude(env, "ask", { stdout: JSON.stringify({ type: "result", result: `Found: ${JSON.stringify(answer)}` }) });
    await openList();
    await page.locator("#ask-question").fill("the dark mode thing");
    await page.locator("#ask-submit").click();
    const matches = page.locator("#ask-body .match");
    await matches.first().waitFor();
    assert.equal(await matches.count(), 2);
    const first = await matches.nth(0).innerText();
    assert.ok(first.includes("Storefront dark mode") && first.includes("It added a dark mode") && first.includes("80%"));
    assert.ok((await matches.nth(1).innerText()).includes("Fix checkout rounding"));
    assert.equal(await page.locator("#ask-panel").getAttribute("role"), "dialog");
    await matches.nth(0).click();
    await page.locator("#view-session h1", { hasText: "Storefront dark mode" }).waitFor();
  });

  test("an ask shows the server's error, the raw answer, and can be cancelled", async () => {
    await openList();
    const ask = async (question) => {
      await page.locator("#ask-question").fill(question);
      await page.locator("#ask-submit").click();
    };
    steerClaude(env, "ask", { exit: "1", stderr: "rate limited, try later\n" });
    await ask("anything");
    await page.locator("#ask-body .error", { hasText: "rate limited, try later" }).waitFor();

    steerClaude(env, "ask", { stdout: JSON.stringify({ type: "result", result: "I could not find such a session." }) });
    await ask("anything else");
    await page.locator("#ask-body pre.raw", { hasText: "I could not find such a session." }).waitFor();

    steerClaude(env, "ask", { sleep: "8" });
    await ask("a slow one");
    await page.locator("#ask-working").waitFor();
    const asked = await waitFor(() => latestAskPid(), "the slow ask's tool to start");
    await page.locator("#ask-cancel").click();
    await page.locator("#ask-body", { hasText: "Cancelled" }).waitFor();
    assert.ok(await page.locator("#ask-working").isHidden());
    // The server ends the tool as soon as the page lets go, long before its 8 s.
    await waitFor(() => processEnded(asked), "the cancelled ask's tool to end", 5000);
    steerClaude(env, "ask", {});

    await page.locator("#ask-question").fill("   ");
    const before = askCalls().length;
    await page.locator("#ask-submit").click();
    assert.equal(await page.locator("#ask-question").evaluate((input) => input.validationMessage),
      "Type a question first: what you remember of the session.");
    assert.equal(askCalls().length, before, "a blank question is not sent");
  });

  test("the file view shows text with line numbers, truncation, images and html", async () => {
    await page.goto(`${BASE_URL}/#/session/${sessions.checkout.id}`);
    const written = page.locator("#view-session section", { hasText: "Files written" }).locator("tbody tr");
    await written.filter({ hasText: "notes.txt" }).locator("[data-act=view]").click();
    const view = page.locator("#view-file");
    await view.locator("pre.text").waitFor();
    assert.equal(await view.locator("pre.gutter").innerText(), "1\n2\n3");
    assert.equal(await view.locator("pre.text").innerText(), "first line\nsecond line\nthird line");
    assert.ok(await view.locator(".note").isHidden().catch(() => true));
    await page.keyboard.press("Escape");
    await page.locator("#view-session h1").waitFor();

    await written.filter({ hasText: "big.log" }).locator("[data-act=view]").click();
    await view.locator(".note", { hasText: "200,000" }).waitFor();
    await page.goBack();

    await written.filter({ hasText: "chart.png" }).locator("[data-act=view]").click();
    const image = view.locator("img.file-img");
    await waitFor(() => image.evaluate((img) => img.complete && img.naturalWidth === 1), "the image");
    await page.goBack();

    await written.filter({ hasText: "rounding report.html" }).locator("[data-act=view]").click();
    const frame = view.locator("iframe.file-frame");
    assert.equal(await frame.getAttribute("sandbox"), "allow-scripts allow-popups");
    await page.frameLocator("#view-file iframe").locator("h1", { hasText: "Rounding cases" }).waitFor();
  });

  test("clicking a day of the activity calendar filters the list to it", async () => {
    await openList();
    const day = localDay(sessions.old.end);
    await page.locator(`#activity-chart rect[data-day="${day}"]`).click();
    assert.deepEqual(await listTitles(), [TITLES[2]]);
    assert.ok(page.url().includes(`from=${day}`) && page.url().includes(`to=${day}`));
    await page.locator(`#activity-chart rect[data-day="${day}"]`).click();
    assert.deepEqual(await listTitles(), TITLES);
  });

  test("with Live only on, the list says the live status is being checked until it comes", async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/api/live", async (route) => {
      await held;
      await route.continue();
    });
    try {
      await page.goto("about:blank");
      await page.goto(`${BASE_URL}/#/?live=1`);
      await page.locator("#list .empty", { hasText: "Checking which sessions are running…" }).waitFor();
      release();
      const title = sessions.parser.prompts[0];
      await page.locator("#list .row .title", { hasText: title }).waitFor();
      assert.deepEqual(await listTitles(), [title]);
    } finally {
      release();
      await page.unroute("**/api/live");
    }
  });

  test("date headings taller than the style sheet's own still sit just above their rows", async () => {
    await openList();
    const style = await page.addStyleTag({ content: ".date-head { height: 3.5em; }" });
    // A resize measures the list's heights again.
    await page.setViewportSize({ width: 1279, height: 900 });
    try {
      await waitFor(async () => {
        const gaps = await page.evaluate(() => [...document.querySelectorAll("#list .date-head")].map((head) =>
          head.nextElementSibling.getBoundingClientRect().top - head.getBoundingClientRect().bottom));
        return gaps.length > 0 && gaps.every((gap) => Math.abs(gap) < 1);
      }, "each heading right above its first row");
    } finally {
      await style.evaluate((element) => element.remove());
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  test("reindex shows the progress of the pass and refreshes the list when it ends", async () => {
    await openList();
    writeTranscript(env.home, {
      id: "55555555-5555-4555-8555-555555555555", cwd: vellum, end: Date.now() - 60_000,
      title: "Freshly indexed session", prompts: ["Something new"],
    });
    let held = 0;
    await page.route("**/api/status", async (route) => {
      if (held++ < 2) {
        await route.fulfill({ json: { done: 3, total: 7, indexing: true, initial: false } });
      } else {
        await route.continue();
      }
    });
    const [reindex] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/api/reindex")),
      page.locator("#reindex").click(),
    ]);
    assert.deepEqual(await reindex.json(), { ok: true });
    await noticeText("Reindex started");
    await page.locator("#progress-text", { hasText: "Indexing 3 / 7" }).waitFor();
    assert.equal(await page.locator("#progress-bar").evaluate((bar) => `${bar.value}/${bar.max}`), "3/7");
    await page.locator("#list .row .title", { hasText: "Freshly indexed session" }).waitFor();
    assert.ok(await page.locator("#progress").isHidden());
    assert.equal((await listTitles())[0], "Freshly indexed session");
    await page.unroute("**/api/status");
  });

  test("works at 800 px wide and in dark mode", async () => {
    await page.setViewportSize({ width: 800, height: 900 });
    await page.emulateMedia({ colorScheme: "dark" });
    await openList();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 800));
    // The calendar shows its newest weeks; the weekdays' names stay in sight beside them.
    await page.locator("#activity-chart .day").first().waitFor();
    const weekdays = await page.evaluate(() => [...document.querySelectorAll("#activity text")]
      .filter((label) => /^(Mon|Wed|Fri)$/.test(label.textContent))
      .map((label) => {
        const box = label.getBoundingClientRect();
        return document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === label;
      }));
    assert.deepEqual(weekdays, [true, true, true]);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(background, "rgb(255, 255, 255)");
    await page.locator("#list .row").first().click();
    await page.locator("#view-session h1").waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 800));
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test("quit asks first, comes last in the keyboard order, stops the server and the page says so", async () => {
    await openList();
    const order = await page.evaluate(() => [...document.querySelectorAll("button, input, select, a[href], [tabindex]")]
      .filter((el) => el.tabIndex >= 0 && !el.closest("[hidden], dialog")).map((el) => el.id));
    assert.ok(order.indexOf("quit") > order.indexOf("list"), `Quit comes after the list: ${order.join(" ")}`);

    await page.locator("#quit").focus();
    await page.keyboard.press("Enter");
    await page.locator("#quit-dialog").waitFor();
    await page.keyboard.press("Enter");  // Cancel has the focus
    assert.ok(await page.locator("#quit-dialog").isHidden());
    assert.equal(server.child.exitCode, null, "the server still runs");

    await page.locator("#quit").click();
    await page.locator("#quit-dialog button", { hasText: "Stop the server" }).click();
    await page.locator("#stopped", { hasText: "The server has stopped." }).waitFor();
    assert.ok((await page.locator("#stopped").innerText()).includes("vellumark"), "says how to start it again");
    page.problems.splice(0);  // the page's polls of the stopped server are refused
    assert.equal(await page.locator("#stopped").getAttribute("role"), "alertdialog");
    assert.equal(await server.exited, 0);
  });
});
