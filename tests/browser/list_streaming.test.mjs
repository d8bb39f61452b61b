// The list while a first pass publishes sessions a batch at a time: the
// count says how far it has read, and a row the user selected keeps both
// its selection and its place on screen as sessions arrive above and below
// it. The server's steps are played by answering the list's and the
// status's requests from the test, one step at a time, so that nothing
// hangs on the pace of a real pass.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, makeHome, usePage } from "./harness.mjs";

const HOUR = 3_600_000;
const TOTAL = 200;
const NOW = Date.now();
// Newest first by when they ended; each step adds sessions that sort both
// above and below those already listed, as a pass ordered by file times does.
const sessions = Array.from({ length: TOTAL }, (_, i) => ({
  id: `${String(i).padStart(8, "0")}-0000-4000-8000-000000000000`,
  cwd: `/home/me/code/project-${i % 3}`, gitBranch: "main",
  started: new Date(NOW - i * HOUR - 600_000).toISOString(), ended: new Date(NOW - i * HOUR).toISOString(),
  title: `Session number ${i}`, firstPrompt: `prompt of session ${i}`, lastPrompt: null,
  nPrompts: 3, outputTokens: 1000, nWritten: 0, nEdited: 0, nCommits: 0, htmlReports: [],
  models: ["claude-opus-4-1-20250805"], sidechain: false, size: 5000, nSubagents: 0,
}));
const inRange = (from, to) => sessions.slice(from, to);
const STEPS = [
  { listed: inRange(40, 100), initial: true },
  { listed: [...inRange(0, 40), ...inRange(40, 100), ...inRange(100, 150)], initial: true },
  { listed: sessions, initial: false },
];

const env = makeHome();
let page;
let step = 0;

function progress() {
  const { listed, initial } = STEPS[step];
  return { done: listed.length, total: TOTAL, indexing: initial, initial };
}

// What the server would answer at the current step.
async function answer(route) {
  const url = new URL(route.request().url());
  const { listed } = STEPS[step];
  if (url.pathname === "/api/status") {
    await route.fulfill({ json: progress() });
    return;
  }
  const first = Number(url.searchParams.get("first") || listed.length);
  await route.fulfill({
    json: { sessions: listed.slice(0, first), total: listed.length, progress: progress(), projectsDir: "/home/me/.claude/projects" },
  });
}

// The selected row's title and its top within the list's box, in pixels.
function selectedPlace() {
  return page.evaluate(() => {
    const row = document.querySelector('#list .row[aria-selected="true"]');
    if (!row) return null;
    return {
      title: row.querySelector(".title").textContent,
      top: Math.round(row.getBoundingClientRect().top - document.getElementById("list").getBoundingClientRect().top),
    };
  });
}

describe("the list while the first pass streams it in", () => {
  const run = usePage(env, () => {});
  before(async () => {
    ({ page } = run);
    await page.route((url) => url.pathname === "/api/summaries" || url.pathname === "/api/status", answer);
  });

  test("a selected row keeps its selection and its place as sessions arrive around it", async () => {
    step = 0;
    await page.goto(`${BASE_URL}/`);
    await page.locator("#count", { hasText: "60 sessions — partial, 60 of 200 transcripts read" }).waitFor();
    await page.locator("#list").focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowDown");
    const chosen = await selectedPlace();
    assert.equal(chosen.title, "Session number 45");

    step = 1;
    await page.locator("#count", { hasText: "150 sessions — partial, 150 of 200 transcripts read" }).waitFor();
    assert.deepEqual(await selectedPlace(), chosen);
    // 40 sessions came above it: the list scrolled by them, not the row.
    assert.ok(await page.locator("#list").evaluate((list) => list.scrollTop > 0));
    assert.equal(await page.locator("#list .row .title", { hasText: /^Session number 0$/ }).count(), 0);

    step = 2;
    await page.locator("#count", { hasText: /^200 sessions$/ }).waitFor();
    assert.deepEqual(await selectedPlace(), chosen);
    assert.ok(await page.locator("#progress").isHidden());
  });
});
