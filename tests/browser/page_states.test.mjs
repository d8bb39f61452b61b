// The page in the states a user meets besides the happy path: a server that
// stops and comes back, a session whose folder is gone, a file that no
// longer exists, a session too long to show whole, a cache that cannot be
// saved, and the keyboard.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { writeTranscript } from "./fixtures.mjs";
import {
  BASE_URL, desktopCalls, makeHome, startServer, usePage, waitFor,
} from "./harness.mjs";

const HOUR = 3_600_000;
const NOW = Date.now();
const env = makeHome();
const shop = path.join(env.home, "code", "shop");
const moved = path.join(env.home, "code", "moved-away");
const sessions = {
  // 30 prompts and 25 files: more than each list shows at first.
  long: {
    id: "55555555-5555-4555-8555-555555555555", cwd: shop, end: NOW - HOUR, title: "A very long session",
    prompts: Array.from({ length: 30 }, (_, i) => (i === 26 ? "the needle is here" : `step ${i} of the long job`)),
    writes: Array.from({ length: 25 }, (_, i) => path.join(shop, `part-${i}.txt`)),
  },
  moved: {
    id: "66666666-6666-4666-8666-666666666666", cwd: moved, end: NOW - 3 * HOUR, title: "Work in a folder since removed",
    prompts: ["tidy the folder"], writes: [path.join(moved, "gone.txt")],
  },
};

let server;
let page;

async function openList(address = "/") {
  await page.goto(`${BASE_URL}${address}`);
  await page.locator("#list .row").first().waitFor();
}

async function openSession(s, address = "/") {
  await openList(address);
  await page.locator("#list .row", { hasText: s.title }).click();
  await page.locator("#view-session h1", { hasText: s.title }).waitFor();
}

describe("the page's other states", () => {
  const run = usePage(env, () => {
    fs.mkdirSync(shop, { recursive: true });
    for (const file of sessions.long.writes) fs.writeFileSync(file, "x\n");
    for (const s of Object.values(sessions)) writeTranscript(env.home, s);
  });
  before(() => ({ server, page } = run));

  test("resume in a folder that no longer exists says so and opens no terminal", async () => {
    await openSession(sessions.moved);
    await page.locator("#view-session button[data-act=resume]").click();
    await page.locator(".notice.err", { hasText: `Resume failed: The session's folder ${moved} no longer exists` }).waitFor();
    assert.deepEqual(desktopCalls(env), []);
  });

  test("a file that no longer exists is said in plain words, with Open and Reveal off", async () => {
    await openSession(sessions.moved);
    await page.locator("#view-session button[data-act=view]").first().waitFor();
    await page.goto(`${BASE_URL}/#/file?path=${encodeURIComponent(path.join(moved, "gone.txt"))}&from=${sessions.moved.id}`);
    await page.locator("#view-file .error", { hasText: "This file no longer exists." }).waitFor();
    assert.ok(!(await page.locator("#view-file").innerText()).includes("Errno"));
    assert.ok(await page.locator("#view-file button[data-act=open]").isDisabled());
    assert.ok(await page.locator("#view-file button[data-act=reveal]").isDisabled());
    await page.locator("#view-file a.from", { hasText: sessions.moved.title }).click();
    await page.locator("#view-session h1", { hasText: sessions.moved.title }).waitFor();
    page.problems.splice(0);  // the browser logs the server's 404 for the file
  });

  test("a long session shows the first of each list, finds words and opens a list to a match", async () => {
    await openSession(sessions.long);
    assert.equal(await page.locator("#view-session .prompts li").count(), 20);
    assert.equal(await page.locator("#view-session [data-list=written] tbody tr").count(), 20);
    await page.locator("#view-session .show-all", { hasText: "Show all 25" }).click();
    assert.equal(await page.locator("#view-session [data-list=written] tbody tr").count(), 25);

    await page.keyboard.press("f");
    await page.keyboard.type("needle");
    // The prompt's match in the list, then its entry in the conversation.
    await page.locator("#find-count", { hasText: /^1 of 2$/ }).waitFor();
    assert.equal(await page.locator("#view-session .prompts li").count(), 30, "the prompts open to the match");
    assert.equal(await page.locator(".find-current mark").innerText(), "needle");
    // Enter goes on from the lists into the conversation, with the box still in sight.
    await page.keyboard.press("Enter");
    await page.locator("#find-count", { hasText: /^2 of 2$/ }).waitFor();
    await page.locator(".convo .ce.target", { hasText: "needle" }).waitFor();
    assert.equal(await page.locator(".find-current").count(), 0);
    assert.ok(await page.locator("#find").isVisible());
  });

  test("the filter's words carry into the session view, at the first match", async () => {
    await openSession(sessions.long, "/#/?q=job");
    // 29 prompts in the list, and the same prompts in the conversation.
    await page.locator("#find-count", { hasText: /^1 of 58$/ }).waitFor();
    assert.equal(await page.locator("#find").inputValue(), "job");
    assert.ok(await page.locator(".find-current").isVisible());
  });

  test("one Escape leaves the filter for the list; ? lists the keys; a goes to Ask", async () => {
    await openList();
    await page.locator("#filter").fill("long");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.id), "list");
    assert.equal(await page.locator("#filter").inputValue(), "long");

    await page.keyboard.press("?");
    await page.locator("#help", { hasText: "Resume the session" }).waitFor();
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#help").isHidden());
    // The address follows the typing once it pauses.
    await waitFor(() => page.url().includes("q=long"), "Escape in the dialog leaves the list as it was");
    assert.equal(await page.locator("#filter").inputValue(), "long");

    await page.keyboard.press("a");
    assert.equal(await page.evaluate(() => document.activeElement.id), "ask-question");
  });

  test("the calendar works from the keyboard and keeps its folded state", async () => {
    await openList();
    const today = await page.locator("#activity-chart .day[tabindex='0']").getAttribute("data-day");
    await page.locator("#activity-chart .day[tabindex='0']").focus();
    await page.keyboard.press("ArrowLeft");
    const weekBefore = await page.evaluate(() => document.activeElement.dataset.day);
    const expected = new Date(`${today}T12:00:00`);
    expected.setDate(expected.getDate() - 7);
    assert.equal(new Date(`${weekBefore}T12:00:00`).toDateString(), expected.toDateString());
    await page.keyboard.press("Enter");
    await waitFor(() => page.url().includes(`from=${weekBefore}`), "the day's filter");

    await page.locator("#activity summary").click();
    await page.reload();
    await page.locator("#list").waitFor();
    assert.equal(await page.locator("#activity").getAttribute("open"), null, "folded after a reload");
    await page.locator("#activity summary").click();
  });

  // Last: it stops the server.
  test("a browser without idle callbacks (Safari) still fills the project picker and the calendar", async () => {
    const safari = await page.context().newPage();
    const errors = [];
    safari.on("pageerror", (error) => errors.push(error.message));
    try {
      await safari.addInitScript(() => {
        delete window.requestIdleCallback;
        delete window.cancelIdleCallback;
      });
      await safari.goto(`${BASE_URL}/`);
      await safari.locator("#list .row").first().waitFor();
      await safari.locator("#project option", { hasText: "code/shop" }).waitFor({ state: "attached" });
      await safari.locator("#activity-chart .day").first().waitFor({ state: "attached" });
      assert.deepEqual(errors, []);
    } finally {
      await safari.close();
    }
  });

  test("a cache that cannot be saved is said with its reason, and goes once saved again", async () => {
    const trouble = [{ store: "digests", reason: "No space left on device", failures: 2, retryIn: 55 }];
    let status = { done: 2, total: 2, indexing: false, initial: false, cacheTrouble: trouble };
    await page.route("**/api/status", (route) => route.fulfill({ json: status }));
    await openList();
    const line = page.locator("#cache-trouble");
    await line.filter({ hasText: "digests: No space left on device" }).waitFor();
    assert.match(await line.textContent(), /served from memory; tried again in 55 s/);
    status = { ...status, cacheTrouble: [] };
    await openList();
    await line.waitFor({ state: "hidden" });
    await page.unroute("**/api/status");
  });

  test("a stopped server is said once, and the page carries on when one answers again", async () => {
    await openList();
    server.child.kill("SIGKILL");
    await server.exited;
    // A request the page had running may be the first to find the server
    // gone; opening a session is as good a way.
    await page.evaluate((id) => { location.hash = `#/session/${id}`; }, sessions.long.id);
    await page.locator("#stopped", { hasText: "The server has stopped." }).waitFor();
    assert.ok((await page.locator("#stopped").innerText()).includes("vellumark"));
    assert.equal(await page.locator(".notice.err").count(), 0, "no failure notices beside the overlay");

    run.server = server = await startServer(env);
    await page.locator("#stopped").waitFor({ state: "hidden", timeout: 15_000 });
    await page.locator("#view-session h1", { hasText: sessions.long.title }).waitFor();
    // The refused requests while the server was down are the browser's own log.
    page.problems.splice(0);
  });
});
