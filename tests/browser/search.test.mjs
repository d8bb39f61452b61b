// Full-text search on the page against the real server: a word that only a
// middle prompt holds finds its session, and opening a hit lands on the
// conversation's entry that holds it, with its words marked.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { projectFolder, writeTranscript } from "./fixtures.mjs";
import { BASE_URL, firstPage, launchBrowser, makeHome, startServer, stopServer, waitFor } from "./harness.mjs";

const HOUR = 3_600_000;
const NOW = Date.now();
const env = makeHome();
const cwd = path.join(env.home, "code", "net");
const target = {
  id: "55555555-5555-4555-8555-555555555555", cwd, end: NOW - 3 * HOUR, title: "Network client work",
  prompts: ["Set up the client", "Add exponential backoff to the zebrafish reconnect loop", "Write the docs"],
};
const others = [
  { id: "66666666-6666-4666-8666-666666666666", cwd, end: NOW - HOUR, title: "Newer work",
    prompts: ["Set up the server", "Tune the reconnect timer"] },
  { id: "77777777-7777-4777-8777-777777777777", cwd, end: NOW - 2 * HOUR, title: "Other work",
    prompts: ["Rename the classes"] },
  { id: "88888888-8888-4888-8888-888888888888", cwd, end: NOW - 4 * HOUR, title: "Long work",
    prompts: Array.from({ length: 30 }, (_, i) => (i === 25 ? "Warm the quokka cache" : `Step ${i + 1}`)) },
];

// Far into its conversation, a tool result reports an error, and a long
// prompt holds a word past what the session view keeps of it.
const checks = { id: "99999999-9999-4999-8999-999999999999", cwd, title: "Checks run" };
function checksLines() {
  const at = (i) => new Date(NOW - 6 * HOUR + i * 1000).toISOString();
  const line = (i, type, content, more = {}) =>
    JSON.stringify({ type, cwd, sessionId: checks.id, timestamp: at(i), message: { role: type, content }, ...more });
  const lines = [line(0, "user", "Run the checks")];
  for (let i = 1; i <= 150; i++) lines.push(line(i, "assistant", [{ type: "text", text: `Step ${i} is done.` }]));
  lines.push(line(151, "assistant", [{ type: "tool_use", id: "t1", name: "Bash", input: { command: "make check" } }]));
  lines.push(line(152, "user", [{ type: "tool_result", tool_use_id: "t1", is_error: true,
    content: "FAILED: the wombat socket refused the handshake" }]));
  lines.push(line(153, "assistant", [{ type: "text", text: "Fixed." }]));
  lines.push(line(154, "user", `${"Some pasted context. ".repeat(32)}Now look at the numbat parser.`));
  lines.push(JSON.stringify({ type: "ai-title", aiTitle: checks.title, sessionId: checks.id, timestamp: at(155) }));
  return lines.join("\n") + "\n";
}

let server;
let browser;
let page;

describe("full-text search on the page", () => {
  before(async () => {
    fs.mkdirSync(cwd, { recursive: true });
    for (const s of [target, ...others]) writeTranscript(env.home, s);
    fs.writeFileSync(path.join(env.home, ".claude", "projects", projectFolder(cwd), `${checks.id}.jsonl`), checksLines());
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

  // Types `word` into the list's filter, as a user would, and waits for
  // the first search hit; the hits' locator.
  async function typeSearch(word) {
    await page.goto(`${BASE_URL}/`);
    await page.locator("#list .row").first().waitFor();
    await page.locator("#filter").focus();
    await page.keyboard.type(word);
    const hit = page.locator("#list .row .prompt.hit");
    await hit.first().waitFor();
    return hit;
  }

  test("a word of a middle prompt finds its session and opens at that prompt", async () => {
    const hit = await typeSearch("Zebrafish");
    assert.deepEqual(await page.locator("#list .row .title").allTextContents(), ["Network client work"]);
    assert.equal((await hit.locator(".where").textContent()), "prompt 2 of 3");
    assert.deepEqual(await hit.locator("mark").allTextContents(), ["zebrafish"]);
    await page.waitForURL(/q=Zebrafish/);

    await page.keyboard.press("Enter");
    await page.waitForURL(new RegExp(`#/session/${target.id}\\?prompt=2&entry=2&mark=zebrafish$`));
    const found = page.locator("#view-session ol.prompts > li.found");
    await found.waitFor();
    assert.ok((await found.innerText()).includes("zebrafish reconnect loop"));
    assert.equal(await page.locator("#view-session ol.prompts > li").nth(1).getAttribute("aria-current"), "true");

    await page.keyboard.press("Escape");
    await page.waitForURL(/q=Zebrafish/);
    await hit.first().waitFor();
  });

  test("a query in the address is searched on load, and clearing the words brings the whole list back", async () => {
    await page.goto(`${BASE_URL}/#/?q=reconnect`);
    await waitFor(async () => (await page.locator("#list .row .prompt.hit").count()) === 2, "two ranked results");
    const titles = await page.locator("#list .row .title").allTextContents();
    assert.deepEqual([...titles].sort(), ["Network client work", "Newer work"]);
    await page.locator("#filter").fill("");
    await waitFor(async () => (await page.locator("#list .row").count()) === 5, "the whole list again");
    assert.equal(await page.locator("#list .row .prompt.hit").count(), 0);
  });

  // The session view shows the first prompts only until asked for all; a
  // hit beyond them opens the whole list.
  test("a hit on a prompt past the first ones shown opens the whole list at it", async () => {
    const hit = await typeSearch("quokka");
    assert.equal(await hit.locator(".where").textContent(), "prompt 26 of 30");

    await page.keyboard.press("Enter");
    await page.waitForURL(/\?prompt=26&entry=\d+&mark=quokka$/);
    const found = page.locator("#view-session ol.prompts > li.found");
    await found.waitFor();
    assert.ok((await found.innerText()).includes("quokka cache"));
    assert.equal(await page.locator("#view-session ol.prompts > li").count(), 30);
  });

  // The entry `n` of the conversation once it is the target, in sight, and
  // the text the page marks in it.
  async function landedOn(n) {
    const entry = page.locator(`#conversation .ce.target[data-n="${n}"]`);
    await entry.waitFor();
    await waitFor(async () => (await page.evaluate(() => CSS.highlights.has("convo-find"))), "the words marked");
    return page.evaluate((at) => {
      const element = document.querySelector(`#conversation .ce[data-n="${at}"]`);
      const box = element.getBoundingClientRect();
      const marks = [...CSS.highlights.get("convo-find")];
      return {
        inSight: box.bottom > 0 && box.top < innerHeight,
        open: element.tagName !== "DETAILS" || element.open,
        marked: marks.map(String),
        inside: marks.every((range) => element.contains(range.startContainer)),
      };
    }, n);
  }

  test("a hit in a tool result opens the conversation at that result, its words marked", async () => {
    const hit = await typeSearch("wombat");
    assert.equal(await hit.locator(".where").textContent(), "error");
    await page.keyboard.press("Enter");
    // The session view marks the prompt the result follows.
    await page.waitForURL(new RegExp(`#/session/${checks.id}\\?prompt=1&entry=152&mark=wombat$`));
    // Marked in the result's one line and in its unfolded text.
    assert.deepEqual(await landedOn(152), { inSight: true, open: true, marked: ["wombat", "wombat"], inside: true });
  });

  test("a hit past what the session view keeps of a prompt is shown in the whole prompt", async () => {
    const hit = await typeSearch("numbat");
    assert.equal(await hit.locator(".where").textContent(), "prompt 2 of 2");
    await page.keyboard.press("Enter");
    await page.waitForURL(new RegExp(`#/session/${checks.id}\\?prompt=2&entry=154&mark=numbat$`));
    assert.deepEqual(await landedOn(154), { inSight: true, open: true, marked: ["numbat"], inside: true });
    assert.ok(!(await page.locator("#view-session ol.prompts").innerText()).includes("numbat"));
  });
});
