// The conversation view against the real server: a reply read as Markdown,
// a tool call unfolded, a script inside a reply shown as text and never run,
// a jump to a prompt, a subagent run, find-in-conversation, and each kind of
// call in the form it reads best, with its result under it.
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
  writeCallsSession();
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

// A session of every kind of call, three reads made at once and answered
// in another order, and the tool's own markup in user entries.
const CALLS_ID = "66666666-6666-4666-8666-666666666666";
const CALLS_AGENT = "d4e5f6";
const COMMIT = "git commit -F - <<'EOF'\nFix rounding\n\nTotals are rounded once, at the end.\nEOF";
const WRITTEN = Array.from({ length: 100 }, (_, i) => `export const line${i} = ${i};`).join("\n");

function writeCallsSession() {
  const use = (id, name, input) => line("assistant", [{ type: "tool_use", id, name, input }]);
  const result = (id, content, extra = {}) => line("user", [{ type: "tool_result", tool_use_id: id, content }], extra);
  const lines = [
    line("user", "Review the checkout\n<system-reminder>\nThe user's files may have changed.\nRead them again.\n</system-reminder>"),
    use("r1", "Read", { file_path: "/shop/cart.js", offset: 10, limit: 20 }),
    use("r2", "Read", { file_path: "/shop/tax.js" }),
    use("r3", "Grep", { pattern: "round\\(", path: "/shop", glob: "*.js" }),
    result("r3", "cart.js:12"),
    result("r1", "contents of cart"),
    result("r2", "contents of tax"),
    use("b1", "Bash", { command: COMMIT, description: "Commit the fix" }),
    line("user", [{ type: "tool_result", tool_use_id: "b1", is_error: true, content: "Exit code 128\nfatal: not a git repository" }]),
    use("e1", "Edit", { file_path: "/shop/cart.js", old_string: "return a + b;", new_string: "return round(a + b);" }),
    result("e1", "edited"),
    use("e2", "MultiEdit", { file_path: "/shop/tax.js", edits: [{ old_string: "x = 1", new_string: "x = 2" }, { old_string: "y = 1", new_string: "y = 3" }] }),
    use("w1", "Write", { file_path: "/shop/lines.js", content: WRITTEN }),
    use("f1", "WebFetch", { url: "https://example.invalid/rounding", prompt: "summarise" }),
    use("u1", "Frobnicate", { knob: 11 }),
    use("m1", "Bash", { command: ["not", "text"] }),
    use("t1", "Task", { description: "Audit the totals", prompt: "Check every total in /shop", subagent_type: "Explore" }),
    result("t1", "all good", { toolUseResult: { agentId: CALLS_AGENT } }),
    line("user", "<command-message>clear</command-message>\n<command-name>/clear</command-name>\n<command-args></command-args>"),
    line("user", "<local-command-stdout>Cleared the conversation</local-command-stdout>"),
  ];
  const dir = path.join(env.home, ".claude", "projects", projectFolder(CWD));
  fs.mkdirSync(path.join(dir, CALLS_ID, "subagents"), { recursive: true });
  fs.writeFileSync(path.join(dir, `${CALLS_ID}.jsonl`), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(dir, CALLS_ID, "subagents", `agent-${CALLS_AGENT}.jsonl`),
    [line("user", "Check every total in /shop"), line("assistant", [{ type: "text", text: "Totals checked" }])].join("\n") + "\n");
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
  await waitFor(async () => /^npm test -- --grep rounding$/.test(await call.locator(".call-input").textContent()), "the call's input");
  const failed = page.locator(".convo .ce.result.err").first();
  assert.match(await failed.locator("summary").textContent(), /Error\s+1 failing: rounding/);
  await failed.locator("summary").click();
  // The text is put in on the toggle event, which the browser sends after the click.
  await waitFor(async () => (await failed.locator(".rtext").textContent()) === "1 failing: rounding", "the result's text");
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
  // Found as it is typed: the lists above hold no match, so the first is
  // the conversation's.
  await page.locator("#find").fill("needle");
  const target = page.locator(".convo .ce.target");
  await waitFor(async () => /The needle is here/.test(await target.textContent()), "the found entry");
  assert.equal(await page.locator("#find-count").textContent(), "1 of 1");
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
  await waitFor(async () => /^npm test -- --grep rounding$/.test(await call.locator(".call-input").textContent()), "the call's input");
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
  await waitFor(async () => /^npm test -- --grep rounding$/.test(await call.locator(".call-input").textContent()), "the call's input again");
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
  // Replies hold "answer": the prompt list above holds none of the matches.
  await page.locator("#find").fill("3 answer");
  await waitFor(async () => /Answer 3:/.test(await target.textContent()), "the found entry");
  assert.equal(await page.locator("#find-count").textContent(), "1 of 57");
  // Shift+Enter goes back, from the first match round to the last.
  await page.locator("#find").press("Shift+Enter");
  await waitFor(async () => /Answer 293:/.test(await target.textContent()), "the last match");
  assert.equal(await page.locator("#find-count").textContent(), "57 of 57");
  await page.locator("#find").press("Enter");
  await waitFor(async () => /Answer 3:/.test(await target.textContent()), "round to the first match");
  assert.equal(await page.evaluate(() => [...CSS.highlights.get("convo-find")].map(String).join()), "Answer,3",
    "each word is marked");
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

// The first call whose summary line holds `text` (or the call `text` is a
// locator of), unfolded, its input loaded.
async function unfolded(text) {
  const call = typeof text === "string" ? page.locator(".convo .ce.call", { hasText: text }).first() : text;
  await call.locator("summary").first().click();
  await waitFor(async () => !/Loading the input/.test(await call.locator(".call-body").textContent()), `the input of ${text}`);
  return call;
}

test("each kind of call reads in its own form", async () => {
  await page.goto("about:blank");
  await page.goto(`${BASE_URL}/#/session/${CALLS_ID}`);
  await page.locator(".convo .ce.call").first().waitFor();
  const line = (text) => page.locator(".convo .ce.call", { hasText: text }).first().locator("summary").first().textContent();
  const cases = [
    ["/shop/cart.js", /^Read\s+\/shop\/cart\.js\s+lines 10–29$/],
    ["/shop/tax.js", /^Read\s+\/shop\/tax\.js$/],
    ["round\\(", /^Grep\s+round\\\(\s+in \/shop \(\*\.js\)$/],
    ["https://example.invalid/rounding", /^WebFetch\s+https:\/\/example\.invalid\/rounding$/],
    ["Audit the totals", /^Task\s+Explore\s+Audit the totals$/],
  ];
  for (const [text, expected] of cases) assert.match((await line(text)).trim(), expected, text);

  const shell = await unfolded("git commit -F -");
  assert.equal(await shell.locator(".call-input").textContent(), COMMIT.replace(/\\n/g, "\n"), "the here-document reads as written");
  assert.ok(await shell.locator(".call-input .hljs-string, .call-input .hljs-built_in, .call-input .hljs-keyword").count() > 0, "highlighted as shell");
  assert.equal(await shell.locator(".call-note").textContent(), "Commit the fix");

  const edit = await unfolded(page.locator('.convo .ce.call[data-form="edit"]').first());
  assert.equal(await edit.locator(".diff").textContent(), "-return a + b;\n+return round(a + b);");
  const pair = page.locator(".convo .pair", { has: page.locator('.call[data-form="edit"]') }).first();
  assert.match(await pair.locator(".result summary").textContent(), /^Result\s+edited$/);
  const diff = await unfolded("MultiEdit");
  assert.equal(await diff.locator(".diff").textContent(), "-x = 1\n+x = 2\n@@\n-y = 1\n+y = 3");
  assert.ok(await diff.locator(".hljs-deletion").count() > 0 && await diff.locator(".hljs-addition").count() > 0);

  const written = await unfolded("/shop/lines.js");
  assert.equal((await written.locator(".written").textContent()).split("\n").length, 60, "folded past a screen");
  await written.locator(".write-all").click();
  assert.equal((await written.locator(".written").textContent()).split("\n").length, 100);
  assert.ok(await written.locator(".written .hljs-keyword").count() > 0, "highlighted by its extension");

  const unknown = await unfolded("Frobnicate");
  assert.equal(await unknown.locator(".call-input").textContent(), '{\n  "knob": 11\n}');
  const malformed = await unfolded("2 command");
  assert.match(await malformed.locator(".call-input").textContent(), /^\{\n {2}"command": \[/, "a malformed input shows as JSON");
  assert.deepEqual(page.problems, []);
});

test("parallel calls are grouped, each with its own result; errors show their exit code", async () => {
  const group = page.locator(".convo .calls").first();
  assert.match(await group.locator(".calls-head").textContent(), /3 calls made together/);
  const pairs = group.locator(".pair");
  assert.equal(await pairs.count(), 3);
  const expected = [["/shop/cart.js", "contents of cart"], ["/shop/tax.js", "contents of tax"], ["round", "cart.js:12"]];
  for (const [i, [call, result]] of expected.entries()) {
    assert.match(await pairs.nth(i).locator(".call summary").textContent(), new RegExp(call.replace(/[()\\]/g, "\\$&")));
    assert.match(await pairs.nth(i).locator(".result summary").textContent(), new RegExp(result));
  }
  const failed = page.locator(".convo .pair", { hasText: "git commit" }).locator(".result.err");
  assert.match(await failed.locator("summary").textContent(), /^Error\s+exit 128\s+fatal: not a git repository$/);
  assert.deepEqual(page.problems, []);
});

test("the tool's markup shows as chips and folded blocks, never as raw tags", async () => {
  const prompt = page.locator(".convo .ce.user").first();
  assert.equal(await prompt.locator(":scope > .utext").evaluate((e) => e.firstChild.textContent), "Review the checkout\n");
  const reminder = prompt.locator(".chip-block");
  assert.equal(await reminder.getAttribute("open"), null, "folded");
  assert.equal(await reminder.locator("summary").textContent(), "system reminder");
  assert.match(await reminder.locator(".utext").textContent(), /^The user's files may have changed\.\nRead them again\.$/);
  const notes = page.locator(".convo .ce.note");
  assert.deepEqual(await notes.nth(0).locator(".chip").allTextContents(), ["command /clear"]);
  assert.deepEqual(await notes.nth(1).locator(".chip").allTextContents(), ["output Cleared the conversation"]);
  for (const text of await page.locator(".convo .ce.note, .convo .ce.user").allTextContents()) {
    assert.doesNotMatch(text, /<\/?(command|local-command|system-reminder)/);
  }
  assert.deepEqual(page.problems, []);
});

test("a subagent run's first prompt is labelled as its task", async () => {
  const task = await unfolded("Audit the totals");
  assert.match(await task.locator(".task-text").textContent(), /Task given to the subagent\s*Check every total in \/shop/);
  await task.locator(".sub-open").click();
  const first = task.locator(".sub .ce.user").first();
  await first.waitFor();
  assert.match(await first.locator("header").textContent(), /^Task Audit the totals/);
  assert.doesNotMatch(await first.locator("header").textContent(), /You/);
  assert.deepEqual(page.problems, []);
});
