// Tokens and cost in the page: the Usage view's chart, range and table, the
// list's cost and its sort, the session view's tokens per model; axe-core
// over the Usage view in both themes.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { createRequire } from "node:module";
import { writeTranscript } from "./fixtures.mjs";
import { BASE_URL, makeHome, usePage } from "./harness.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const DAY = 86_400_000;
// Today's sessions end by a noon already past, so that they share a day
// whenever the test runs.
const noon = new Date();
noon.setHours(12, 0, 0, 0);
if (noon.getTime() > Date.now()) noon.setDate(noon.getDate() - 1);
const env = makeHome();
const shop = path.join(env.home, "code", "shop");
const cheap = {
  id: "11111111-1111-4111-8111-111111111111", cwd: shop, end: noon.getTime(),
  title: "Small fix", prompts: ["fix the typo"], tokensPerReply: 100,
};
const dear = {
  id: "22222222-2222-4222-8222-222222222222", cwd: path.join(env.home, "code", "api"), end: noon.getTime() - 3_600_000,
  title: "Big refactor", prompts: ["split the module", "and the tests", "and the docs"], tokensPerReply: 40_000,
};
const old = {
  id: "33333333-3333-4333-8333-333333333333", cwd: shop, end: noon.getTime() - 40 * DAY,
  title: "Old work", prompts: ["long ago"], tokensPerReply: 5_000, model: "mystery-model-1",
};

let page;

describe("usage", () => {
  const run = usePage(env, () => {
    for (const s of [cheap, dear, old]) writeTranscript(env.home, s);
  });
  before(() => ({ page } = run));

  async function openUsage(hash = "#/usage") {
    await page.goto(`${BASE_URL}/${hash}`);
    await page.locator("#usage-table table").waitFor();
  }

  test("the Usage view draws its chart and a table with totals", async () => {
    await openUsage();
    await page.locator("#usage-chart canvas").waitFor();
    const label = await page.locator("#usage-chart").getAttribute("aria-label");
    assert.match(label, /^Estimated cost by day, stacked by model: \$[\d.]+ in 2 days/);
    const rows = await page.locator("#usage-table tbody tr").count();
    assert.equal(rows, 2);
    assert.match(await page.locator("#usage-table tfoot").innerText(), /Total/);
    assert.match(await page.locator("#usage-note").innerText(), /estimates at list prices/);
    // The old session's model has no list price: its day says so.
    assert.match(await page.locator("#usage-table tbody").innerText(), /\+\?/);
    const drawn = await page.evaluate(() => performance.getEntriesByName("vm:usage-drawn").length);
    assert.equal(drawn, 1);
  });

  test("a narrower range leaves out what lies before it, and the address keeps it", async () => {
    await openUsage();
    await page.locator('select[data-usage="range"]').selectOption("7");
    await page.waitForFunction(() => document.querySelectorAll("#usage-table tbody tr").length === 1);
    assert.match(page.url(), /#\/usage\?from=\d{4}-\d\d-\d\d$/);
    await page.locator('select[data-usage="show"]').selectOption("tokens");
    await page.waitForFunction(() => /^Tokens by day/.test(document.getElementById("usage-chart").getAttribute("aria-label")));
    await page.locator('select[data-usage="group"]').selectOption("month");
    await page.waitForFunction(() => /Month/.test(document.querySelector("#usage-table thead").textContent));
  });

  test("the list shows each session's cost and sorts by it", async () => {
    await page.goto(`${BASE_URL}/`);
    await page.locator("#list .row").first().waitFor();
    await page.waitForFunction(() => /\$/.test(document.querySelector("#list .row .l3").textContent));
    await page.locator("#sort").selectOption("cost");
    await page.waitForFunction(() => document.querySelector("#list .row .title")?.textContent === "Big refactor");
    assert.match(page.url(), /sort=cost/);
  });

  test("the session view gives tokens and cost by model", async () => {
    await page.goto(`${BASE_URL}/#/session/${dear.id}`);
    await page.locator("#sess-usage table").waitFor();
    const text = await page.locator("#sess-usage").innerText();
    assert.match(text, /claude-opus-4-1-20250805/);
    assert.match(text, /120,000/);  // three replies of 40,000 output tokens
  });

  for (const scheme of ["light", "dark"]) {
    test(`the Usage view in ${scheme} mode has no serious axe finding`, async () => {
      await page.emulateMedia({ colorScheme: scheme });
      await openUsage();
      await page.locator("#usage-chart canvas").waitFor();
      await page.addScriptTag({ path: AXE });
      const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
      const serious = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      assert.deepEqual(serious, []);
    });
  }
});
