// axe-core over each view of the page (list, search results, session, its
// conversation with a call unfolded, file, an answer to Ask), in light and
// dark: no serious or critical finding, and no two landmarks alike.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { writeTranscript } from "./fixtures.mjs";
import {
  BASE_URL, makeHome, steerClaude, usePage,
} from "./harness.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const env = makeHome();
const shop = path.join(env.home, "code", "shop");
const notes = path.join(shop, "notes.txt");
const session = {
  id: "77777777-7777-4777-8777-777777777777", cwd: shop, branch: "main", end: Date.now() - 3_600_000,
  title: "Fix checkout rounding", prompts: ["The totals are off by a cent", "commit this"],
  writes: [notes, path.join(shop, "gone.txt")], commits: ["Fix rounding"],
};
const other = {
  id: "88888888-8888-4888-8888-888888888888", cwd: shop, end: Date.now() - 40 * 86_400_000,
  title: "Storefront dark mode", prompts: ["Add a dark mode"],
};

let page;

// The serious and critical findings on the page as it is now, and landmarks
// a screen reader cannot tell apart (a moderate finding, but a session view
// once had two unnamed search boxes).
async function seriousFindings() {
  await page.addScriptTag({ path: AXE });
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical" || v.id === "landmark-unique")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

const VIEWS = {
  list: async () => {
    await page.goto(`${BASE_URL}/`);
    await page.locator("#list .row").first().waitFor();
    await page.locator("#list").focus();  // the selected row, as the keyboard shows it
  },
  "search results": async () => {
    await page.goto(`${BASE_URL}/#/?q=${encodeURIComponent("totals cent")}`);
    await page.locator("#list .row .hit mark").first().waitFor();
  },
  session: async () => {
    await page.goto(`${BASE_URL}/#/session/${session.id}`);
    await page.locator("#view-session h1").waitFor();
  },
  conversation: async () => {
    await page.goto(`${BASE_URL}/#/session/${session.id}`);
    const call = page.locator(".convo .ce.call").first();
    await call.locator("summary").click();
    await call.locator(".call-input:not(.muted)").waitFor();
  },
  file: async () => {
    await page.goto(`${BASE_URL}/#/file?path=${encodeURIComponent(notes)}&from=${session.id}`);
    await page.locator("#view-file .code").waitFor();
  },
  ask: async () => {
    steerClaude(env, "ask", {
      stdout: JSON.stringify({ type: "result", result: JSON.stringify([{ id: session.id, reason: "rounding", confidence: 0.9 }]) }),
    });
    await page.goto(`${BASE_URL}/`);
    await page.locator("#list .row").first().waitFor();
    await page.locator("#ask-question").fill("the rounding one");
    await page.locator("#ask-submit").click();
    await page.locator("#ask-body .match").first().waitFor();
  },
};

describe("accessibility", () => {
  const run = usePage(env, () => {
    fs.mkdirSync(shop, { recursive: true });
    fs.writeFileSync(notes, "first line\nsecond line\n".repeat(200));
    writeTranscript(env.home, session);
    writeTranscript(env.home, other);
  });
  before(() => ({ page } = run));

  for (const scheme of ["light", "dark"]) {
    for (const [name, show] of Object.entries(VIEWS)) {
      test(`the ${name} view in ${scheme} mode has no serious finding`, async () => {
        await page.emulateMedia({ colorScheme: scheme });
        await show();
        assert.deepEqual(await seriousFindings(), []);
      });
    }
  }
});
