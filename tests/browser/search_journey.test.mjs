// The way from typed words to a ranked result on the page: Enter opens the
// first ranked result, every facet reaches the server before it cuts its
// answer, the count says how many matched and the list pages on, and a list
// ranked by relevance has no date headings.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { writeTranscript } from "./fixtures.mjs";
import { BASE_URL, firstPage, launchBrowser, makeHome, startServer, stopServer, waitFor } from "./harness.mjs";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const NOW = Date.now();
const env = makeHome();
const big = path.join(env.home, "code", "big");
const small = path.join(env.home, "code", "small");

const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
// The newest session holds the word once in its last prompt, so the instant
// filter puts it first; the older one is all about it and ranks first.
const aside = { id: uuid(1), cwd: small, end: NOW - HOUR, title: "Tidy the docs",
  prompts: ["Tidy the docs", "and mention the walrus adapter somewhere in passing, with a lot of other words around it"] };
const about = { id: uuid(2), cwd: small, end: NOW - 5 * DAY, title: "Walrus adapter",
  prompts: ["Write the walrus adapter", "Test the walrus adapter"] };
// 120 matches in one project, 3 in the other, one of them long ago.
const many = Array.from({ length: 120 }, (_, i) => ({
  id: uuid(100 + i), cwd: big, end: NOW - (i + 2) * HOUR, title: `Lantern step ${i}`,
  prompts: [`lantern work item ${i}`],
}));
const kube = { id: uuid(400), cwd: small, end: NOW - 3 * DAY, title: "Cluster upgrade",
  prompts: ["upgrade the kubernetes cluster"] };
const few = [0, 1, 2].map((i) => ({
  id: uuid(300 + i), cwd: small, end: NOW - (i === 2 ? 200 : i + 2) * DAY, title: `Small lantern ${i}`,
  prompts: [`a lantern for the small project ${i}`],
}));

let server;
let browser;
let page;

const day = (ms) => new Date(ms - new Date(ms).getTimezoneOffset() * 60_000).toISOString().slice(0, 10);
const count = () => page.locator("#count").textContent();
const titles = () => page.locator("#list .row .title").allTextContents();

describe("the search journey on the page", () => {
  before(async () => {
    for (const s of [aside, about, kube, ...many, ...few]) {
      fs.mkdirSync(s.cwd, { recursive: true });
      writeTranscript(env.home, s);
    }
    server = await startServer(env);
    browser = await launchBrowser();
    page = await firstPage(browser);
  });

  afterEach(() => {
    assert.deepEqual(page.problems.splice(0), [], "console errors on the page");
  });

  after(async () => {
    await browser?.close();
    await stopServer(server);
    fs.rmSync(env.home, { recursive: true, force: true });
  });

  test("/, a query and Enter at once open the first ranked result", async () => {
    await page.goto(`${BASE_URL}/`);
    await page.locator("#list .row").first().waitFor();
    await page.locator("#list").focus();
    await page.keyboard.press("/");
    await page.keyboard.type("walrus");
    await page.keyboard.press("Enter");
    await page.waitForURL(new RegExp(`#/session/${about.id}`));
  });

  test("a ranked list selects its first row unless the user moved the selection", async () => {
    await page.goto(`${BASE_URL}/#/?q=walrus`);
    await waitFor(async () => (await page.locator("#list .row .prompt.hit").count()) === 2, "the ranked list");
    assert.deepEqual(await titles(), ["Walrus adapter", "Tidy the docs"]);
    assert.equal(await page.locator("#list .row").first().getAttribute("aria-selected"), "true");
    await page.locator("#list").focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForURL(new RegExp(`#/session/${aside.id}`));
  });

  test("the count tells all the matches, and the list loads more at its end", async () => {
    await page.goto(`${BASE_URL}/#/?q=lantern`);
    await waitFor(async () => (await count()) === "100 of 123 matches", "the first page", 20_000);
    assert.equal(await page.locator("#list .date-head").count(), 0, "no date headings under relevance");
    await page.locator("#list").evaluate((list) => { list.scrollTop = list.scrollHeight; });
    await waitFor(async () => (await count()) === "123 matches", "the rest");
  });

  test("project and dates are applied before the cut", async () => {
    await page.goto(`${BASE_URL}/#/?q=lantern&project=${encodeURIComponent(small)}`);
    await waitFor(async () => (await count()) === "3 matches", "the project's matches");
    assert.deepEqual((await titles()).sort(), ["Small lantern 0", "Small lantern 1", "Small lantern 2"]);
    await page.goto(`${BASE_URL}/#/?q=lantern&project=${encodeURIComponent(small)}&from=${day(NOW - 10 * DAY)}`);
    await waitFor(async () => (await count()) === "2 matches", "the project's recent matches");
    await page.goto(`${BASE_URL}/#/?q=lantern&to=${day(NOW - 100 * DAY)}`);
    await waitFor(async () => JSON.stringify(await titles()) === '["Small lantern 2"]', "the old match alone");
  });

  test("the order switch shows the newest first, under date headings", async () => {
    await page.goto(`${BASE_URL}/#/?q=walrus`);
    await waitFor(async () => (await page.locator("#list .row .prompt.hit").count()) === 2, "the ranked list");
    assert.equal(await page.locator("#list .date-head").count(), 0);
    await page.locator("#order").selectOption("newest");
    await page.waitForURL(/order=newest/);
    await waitFor(async () => JSON.stringify(await titles()) === '["Tidy the docs","Walrus adapter"]', "newest first");
    assert.ok((await page.locator("#list .date-head").count()) > 0);
  });

  test("a misspelt word offers the indexed one, searched in one click", async () => {
    await page.goto(`${BASE_URL}/#/?q=kubernets`);
    const offer = page.locator("#suggest a");
    await offer.waitFor();
    assert.equal(await offer.textContent(), "kubernetes");
    await offer.click();
    await page.waitForURL(/q=kubernetes/);
    await waitFor(async () => JSON.stringify(await titles()) === '["Cluster upgrade"]', "the corrected search");
    assert.equal(await page.locator("#suggest").isHidden(), true);
  });

  // The server notices the new transcript by itself, within seconds; the
  // bound is far above that and below its regular pass.
  test("a session written after the page opened joins the results without a reload", async () => {
    await page.goto(`${BASE_URL}/#/?q=narwhal`);
    await waitFor(async () => (await count()) === "0 matches", "the first answer");
    const fresh = { id: uuid(500), cwd: small, end: Date.now(), title: "Narwhal tusk", prompts: ["measure the narwhal tusk"] };
    writeTranscript(env.home, fresh);
    await waitFor(async () => JSON.stringify(await titles()) === '["Narwhal tusk"]', "the new session", 25_000);
    assert.equal(await count(), "1 match");
  });
});
