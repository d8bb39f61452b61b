// The conversation view against the real server: a reply read as Markdown,
// a tool call unfolded, a script inside a reply shown as text and never run,
// a jump to a prompt, a subagent run, find-in-conversation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { projectFolder } from "./fixtures.mjs";
import { BASE_URL, firstPage, launchBrowser, makeHome, startServer, stopServer, waitFor } from "./harness.mjs";

const env = makeHome();
const ID = "55555555-5555-4555-8555-555555555555";
const CWD = path.join(env.home, "code", "shop");
const AGENT = "a1b2c3";
const REPLY = [
  "## Rounding fixed",
  "",
  "| case | before | after |",
  "| --- | --- | --- |",
  "| 0.1 + 0.2 | 0.30000000000000004 | 0.30 |",
  "",
  "```js",
  "const total = Math.round(cents) / 100;",
  "```",
  "",
  "<script>window.__ran = true</script> <img src=x onerror=\"window.__ran = true\">",
  "[docs](https://example.invalid/docs) and [bad](javascript:window.__ran=true) ![pixel](https://example.invalid/p.png)",
].join("\n");

function line(type, content, extra = {}) {
  return JSON.stringify({
    type, cwd: CWD, sessionId: ID, timestamp: "2026-01-05T10:00:00.000Z",
    message: type === "assistant" ? { model: "claude-opus-4-1-20250805", content } : { role: "user", content },
    ...extra,
  });
}

function writeSession() {
  const dir = path.join(env.home, ".claude", "projects", projectFolder(CWD));
  fs.mkdirSync(path.join(dir, ID, "subagents"), { recursive: true });
  const lines = [
    line("user", "Fix the checkout rounding"),
    line("assistant", [{ type: "text", text: REPLY }]),
    line("assistant", [{ type: "tool_use", id: "c1", name: "Bash", input: { command: "npm test -- --grep rounding", timeout: 60000 } }]),
    line("user", [{ type: "tool_result", tool_use_id: "c1", is_error: true, content: "1 failing: rounding" }]),
    line("assistant", [{ type: "tool_use", id: "t1", name: "Task", input: { description: "Find the totals code", prompt: "look" } }]),
    line("user", [{ type: "tool_result", tool_use_id: "t1", content: "found in cart.js" }], { toolUseResult: { agentId: AGENT } }),
    "this line is not JSON",
  ];
  for (let i = 0; i < 300; ++i) {
    lines.push(line("user", `Follow-up question number ${i}`));
    lines.push(line("assistant", [{ type: "text", text: `Answer ${i}: *done*` }]));
  }
  lines.push(line("assistant", [{ type: "text", text: "The needle is here at the very end." }]));
  fs.writeFileSync(path.join(dir, `${ID}.jsonl`), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(dir, ID, "subagents", `agent-${AGENT}.jsonl`),
    line("assistant", [{ type: "text", text: "Subagent report: totals live in **cart.js**" }]) + "\n");
}

let server;
let browser;
let page;

before(async () => {
  writeSession();
  server = await startServer(env);
  browser = await launchBrowser();
  page = await firstPage(browser);
});

after(async () => {
  await browser?.close();
  await stopServer(server);
  fs.rmSync(env.home, { recursive: true, force: true });
});

test("a reply reads as Markdown and its script is text that never runs", async () => {
  await page.goto(`${BASE_URL}/#/session/${ID}`);
  const reply = page.locator(".convo .ce.reply").first();
  await reply.waitFor();
  // Replies are rendered as Markdown as they come near the view.
  await reply.scrollIntoViewIfNeeded();
  assert.equal(await reply.locator("h2").textContent(), "Rounding fixed");
  assert.equal(await reply.locator("table td").first().textContent(), "0.1 + 0.2");
  assert.ok(await reply.locator("pre code .hljs-keyword").count() > 0, "the code block is highlighted");
  assert.match(await reply.textContent(), /<script>window.__ran = true<\/script>/);
  assert.equal(await reply.locator("script, img, [onerror]").count(), 0);
  assert.match(await reply.textContent(), /!pixel/, "an image stays a link: the page fetches nothing from elsewhere");
  const link = reply.locator("a", { hasText: "docs" });
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /noopener/);
  assert.equal(await reply.locator("a", { hasText: "bad" }).count(), 0, "a javascript: link is not made");
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(page.problems, []);
});

test("a tool call unfolds to its input; its failed result is marked", async () => {
  const call = page.locator(".convo .ce.call").first();
  assert.match(await call.locator("summary").textContent(), /Bash\s+npm test -- --grep rounding/);
  await call.locator("summary").click();
  await waitFor(async () => /"timeout": 60000/.test(await call.locator(".call-input").textContent()), "the call's input");
  const failed = page.locator(".convo .ce.result.err").first();
  assert.match(await failed.locator("summary").textContent(), /Error\s+1 failing: rounding/);
  await failed.locator("summary").click();
  assert.equal(await failed.locator(".rtext").textContent(), "1 failing: rounding");
});

test("a subagent run opens from the call that started it", async () => {
  const task = page.locator(".convo .ce.call", { hasText: "Find the totals code" });
  await task.locator("summary").click();
  await task.locator(".sub-open").click();
  await task.locator(".sub .ce.reply strong", { hasText: "cart.js" }).waitFor();
});

test("the prompt list jumps into the conversation, and far pages load", async () => {
  await page.locator('.show-all[data-list="prompts"]').click();
  await page.locator(".prompts .jump").nth(150).click();
  const target = page.locator(".convo .ce.target");
  await waitFor(async () => /Follow-up question number 149/.test(await target.textContent()), "the jumped-to prompt");
});

test("find in the conversation reaches entries not loaded yet", async () => {
  await page.goto(`${BASE_URL}/#/session/${ID}?entry=0`);
  await page.locator(`.convo .ce.target[data-n="0"]`).waitFor();
  await page.locator(".convo-find input").fill("needle");
  await page.locator(".convo-find input").press("Enter");
  const target = page.locator(".convo .ce.target");
  await waitFor(async () => /The needle is here/.test(await target.textContent()), "the found entry");
  assert.equal(await page.locator(".convo-status").textContent(), "1 of 1");
  // The found reply was still plain text when found: the mark must outlive
  // its rendering as Markdown.
  await target.locator(".md:not(.pending)").waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await page.evaluate(() => [...(CSS.highlights.get("convo-find") || [])].map(String).join()), "needle");
  assert.deepEqual(page.problems, []);
});

// Scrolls the session view down a screen at a time until the last entry is in
// the document, loading every page on the way.
async function scrollToLastEntry() {
  await waitFor(() => page.evaluate(() => {
    const view = document.getElementById("view-session");
    view.scrollTop += view.clientHeight;
    return document.querySelector(`.convo .ce[data-n="606"]`) !== null
      && view.scrollTop + view.clientHeight >= view.scrollHeight - 2;
  }), "the end of the conversation");
}

// Opens the session afresh at its first entry.
async function openAtStart() {
  await page.goto("about:blank");
  await page.goto(`${BASE_URL}/#/session/${ID}?entry=0`);
  await page.locator(`.convo .ce.target[data-n="0"]`).waitFor();
}

function entryCount(n) {
  return page.locator(`.convo-list .ce[data-n="${n}"]`).count();
}

test("pages far from the view leave the document and come back, in place, when scrolled to", async () => {
  await openAtStart();
  const call = page.locator(`.convo .ce.call[data-n="2"]`);
  await call.locator("summary").click();
  await waitFor(async () => /"timeout": 60000/.test(await call.locator(".call-input").textContent()), "the call's input");
  await scrollToLastEntry();
  await waitFor(async () => (await entryCount(0)) === 0, "the first page dropped");
  assert.equal(await page.locator(".convo-page").count(), 4, "a dropped page leaves its placeholder");

  // Back up to the second page: the first comes back without moving what is in view.
  const place = await page.evaluate(() => {
    const entry = document.querySelector(`.convo .ce[data-n="250"]`);
    entry.scrollIntoView({ block: "start" });
    return entry.getBoundingClientRect().top;
  });
  await waitFor(async () => (await entryCount(0)) === 1, "the first page built again");
  await waitFor(async () => (await entryCount(606)) === 0, "the last page dropped");
  const after = await page.evaluate(() => document.querySelector(`.convo .ce[data-n="250"]`).getBoundingClientRect().top);
  assert.ok(Math.abs(after - place) <= 1, `entry 250 stayed in place (${place} → ${after})`);
  await page.evaluate(() => { document.getElementById("view-session").scrollTop = 0; });
  await page.locator(`.convo .ce[data-n="0"]`).waitFor();
  assert.equal(await call.getAttribute("open"), "", "the call unfolded before is unfolded again");
  await waitFor(async () => /"timeout": 60000/.test(await call.locator(".call-input").textContent()), "the call's input again");
  assert.deepEqual(page.problems, []);
});

test("a jump to a prompt and a find land on entries of a dropped page", async () => {
  await openAtStart();
  await scrollToLastEntry();
  await waitFor(async () => (await entryCount(0)) === 0, "the first page dropped");

  await page.locator(".prompts .jump").nth(11).click();
  const target = page.locator(".convo .ce.target");
  await waitFor(async () => /Follow-up question number 10\b/.test(await target.textContent()), "the jumped-to prompt");
  assert.equal(await target.count(), 1);

  await scrollToLastEntry();
  await waitFor(async () => (await entryCount(0)) === 0, "the first page dropped again");
  await page.locator(".convo-find input").fill("follow-up question number 3");
  await page.locator(".convo-find input").press("Enter");
  await waitFor(async () => /Follow-up question number 3\b/.test(await target.textContent()), "the found entry");
  assert.equal(await page.locator(".convo-status").textContent(), "1 of 11");
  // Shift+Enter goes back, from the first match round to the last.
  await page.locator(".convo-find input").press("Shift+Enter");
  await waitFor(async () => /Follow-up question number 39\b/.test(await target.textContent()), "the last match");
  assert.equal(await page.locator(".convo-status").textContent(), "11 of 11");
  assert.deepEqual(page.problems, []);
});

test("the conversation is copied as Markdown, and downloads as a .md file", async () => {
  await openAtStart();
  await page.locator(".export-copy").click();
  await waitFor(async () => /^# Fix the checkout rounding\n/.test(await page.evaluate(() => navigator.clipboard.readText())),
    "the Markdown on the clipboard");
  const markdown = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(markdown, /<summary>Bash: npm test -- --grep rounding<\/summary>\n\n```sh\nnpm test -- --grep rounding\n```\n\n\*\*Error:\*\*/);
  assert.match(markdown, /## Subagent run: Find the totals code\n\n### Claude\n\nSubagent report/);
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator(".convo-export a").click()]);
  assert.equal(download.suggestedFilename(), `${ID}.md`);
  assert.equal(fs.readFileSync(await download.path(), "utf8"), markdown);
  assert.deepEqual(page.problems, []);
});

test("an open conversation follows its transcript as it grows", async () => {
  await page.goto("about:blank");
  await page.goto(`${BASE_URL}/#/session/${ID}?entry=606`);
  await page.locator(`.convo .ce.target[data-n="606"]`).waitFor();
  const dir = path.join(env.home, ".claude", "projects", projectFolder(CWD));
  fs.appendFileSync(path.join(dir, `${ID}.jsonl`), line("assistant", [{ type: "text", text: "A reply written just now" }]) + "\n");
  await page.locator(`.convo .ce.reply[data-n="607"]`, { hasText: "A reply written just now" }).waitFor();
  assert.match(await page.locator(".convo-count").textContent(), /^608 entries/);
  assert.deepEqual(page.problems, []);
});
