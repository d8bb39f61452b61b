// A session's conversation, read from its transcript a page at a time as the
// reader scrolls either way: prompts, replies rendered as Markdown, tool
// calls folded to one line each with its result under it (web/js/calls.js),
// and markers for compactions and interruptions. Entries are numbered as the server
// numbers them; #/session/<id>?entry=N (see openConversationAt) opens the
// session at entry N.
//
// Only the pages near the view are in the document: a long session would
// otherwise hold tens of thousands of elements, and every frame of a scroll
// would lay them out. A page far from the view leaves a placeholder of its
// measured height, so nothing below or above it moves, and is built again
// from its entries when it comes near. A page's entries are laid out in
// chunks, each only when it comes near the view (content-visibility), so a
// new page costs little more than the chunks in sight; a rebuilt page's
// chunks take their measured heights until then, so it is as tall as its
// placeholder was.

const CONVO_PAGE = 200;
const CONVO_CONTEXT = 5;  // entries shown above a jumped-to entry
const KEEP_PAGES = 1;     // pages kept on either side of those in view
const CHUNK = 20;         // entries laid out together
const FOLLOW_MS = 3000;   // how often an open conversation looks for new entries

const convo = {
  id: null, total: 0, lo: 0, hi: 0, entries: new Map(), request: 0, busy: false,
  root: null, list: null, observer: null, target: -1, replies: null,
  ready: null,         // settles once the first page is shown
  results: new Map(),  // "<agent id>:<entry number>" → a result's text
  calls: new Map(),    // "<agent id>:<tool use id>" → its call entry
  tasks: new Map(),    // a subagent run's id → the task it was given, as its call names it
  inputs: new WeakMap(),  // an unfolded call's element → its input
  pages: [],           // { from, entries, element, shown, heights }, in order
  pageOf: new Map(),   // a page's element → the page
  inView: new Set(),   // the pages in view
  near: null,          // the observer of the pages coming into and out of view
  follow: 0,           // the timer that looks for new entries
};

// Replies arrive as their plain text and are rendered as Markdown when they
// come near the view: rendering and cleaning cost about a millisecond each,
// too much for a page of 200 entries at once, and most are never seen. A
// rendered reply is kept with its entry, for when its page is built again.
function renderReplies(container) {
  if (!convo.replies) {
    convo.replies = new IntersectionObserver((seen) => {
      for (const { target, isIntersecting } of seen) {
        if (!isIntersecting) continue;
        renderReply(target);
      }
    }, { root: scroller(), rootMargin: "800px 0px" });
  }
  for (const reply of container.querySelectorAll(".md.pending")) convo.replies.observe(reply);
}

function renderReply(reply) {
  convo.replies.unobserve(reply);
  const html = markdownHtml(reply.textContent);
  reply.innerHTML = html;
  reply.classList.remove("pending");
  const at = reply.closest(".ce");
  if (!at.dataset.agent) convo.entries.get(Number(at.dataset.n)).html = html;
}

// Opens the session's view at the conversation's entry `entry`.
function openConversationAt(sessionId, entry) {
  navigate(`${sessionHash(sessionId)}?entry=${encodeURIComponent(entry)}`);
}

function transcriptUrl(id, params) {
  return `/api/transcript/${encodeURIComponent(id)}?${new URLSearchParams(params)}`;
}

function exportUrl(id) {
  return `/api/export/${encodeURIComponent(id)}.md`;
}

// The whole session as the server writes it for an issue or a note.
async function copyExport(button) {
  button.disabled = true;
  try {
    const { response, text } = await fetchText(exportUrl(convo.id));
    if (!response.ok) throw new Error(JSON.parse(text).error || response.statusText);
    if (await writeClipboard(text)) notify(`Copied the conversation as Markdown (${plural(text.length, "character")})`);
    else notify("Could not copy; use Download .md instead", "err");
  } catch (error) {
    notify(`Could not export the conversation: ${error.message}`, "err");
  } finally {
    button.disabled = false;
  }
}

function entryTime(e) {
  const ms = parseTime(e.t);
  return `<time datetime="${escapeHtml(e.t || "")}" title="${escapeHtml(e.t || "")}">${escapeHtml(exactTime(ms) || "")}</time>`;
}

// A result's text is put in when it is unfolded: most never are, and a page
// of them is mostly their text.
function fillResult(details) {
  const text = details.querySelector(".rtext");
  if (!text || text.dataset.filled) return;
  text.dataset.filled = "1";
  text.textContent = convo.results.get(`${details.dataset.agent || ""}:${details.dataset.n}`) ?? "";
}

// A subagent run's first prompt is the task its call gave it.
function promptHeaderHtml(e, agent) {
  if (agent && e.prompt === 0) {
    const task = convo.tasks.get(agent);
    return `<b>Task</b>${task ? ` <span class="task-name">${escapeHtml(task)}</span>` : ""}`;
  }
  return `<b>You</b>${e.prompt != null ? ` <span class="muted">prompt ${e.prompt + 1}</span>` : ""}`;
}

function entryHtml(e, agent) {
  const key = (id) => `${agent || ""}:${id}`;
  if (e.kind === "result") convo.results.set(key(e.n), e.text || "");
  if (e.kind === "call" && e.id) convo.calls.set(key(e.id), e);
  if (e.agentId && e.kind === "call") convo.tasks.set(e.agentId, e.summary || "");
  const at = ` data-n="${e.n}"${agent ? ` data-agent="${escapeHtml(agent)}"` : ""}${!agent && e.open ? " open" : ""}`;
  const side = (e.sidechain ? " side" : "") + (!agent && e.n === convo.target ? " target" : "");
  switch (e.kind) {
    case "prompt":
      return `<article class="ce msg user${side}"${at}><header>${promptHeaderHtml(e, agent)}`
        + ` ${entryTime(e)}</header><div class="utext">${markupHtml(e.text)}</div></article>`;
    case "reply":
      return `<article class="ce msg reply${e.isError ? " err" : ""}${side}"${at}><header><b>Assistant</b>`
        + ` <span class="muted" title="${escapeHtml(e.model || "")}">${escapeHtml(shortModel(e.model || ""))}</span> ${entryTime(e)}</header>`
        + (e.html != null ? `<div class="md">${e.html}</div>` : `<div class="md pending">${escapeHtml(e.text)}</div>`)
        + `</article>`;
    case "call":
      return `<details class="ce call${side}"${at}${e.form ? ` data-form="${escapeHtml(e.form)}"` : ""}>`
        + `<summary>${callLineHtml(e)}</summary>`
        + `<div class="call-body"><pre class="call-input muted" tabindex="0">Loading the input…</pre></div>`
        + (e.agentId ? `<button type="button" class="sub-open" data-run="${escapeHtml(e.agentId)}">Open the subagent run</button><div class="sub"></div>` : "")
        + `</details>`;
    case "result": {
      const more = e.length > [...(e.text || "")].length
        ? `<button type="button" class="whole">Show all ${e.length.toLocaleString()} characters</button>` : "";
      // Alone when its call is on another page: it says which call it answers.
      const call = convo.calls.get(key(e.id));
      const of = e.paired || !call ? "" : `<span class="muted of">${escapeHtml(call.tool)} ${escapeHtml(call.summary)}:</span> `;
      return `<details class="ce result${e.isError ? " err" : ""}${side}"${at}><summary>${of}${resultLineHtml(e)}</summary>`
        + `<pre class="rtext" tabindex="0"></pre>${more}</details>`;
    }
    case "compaction":
      return e.text
        ? `<details class="ce marker${side}"${at}><summary>Summary the conversation went on from</summary><div class="utext">${escapeHtml(e.text)}</div></details>`
        : `<div class="ce marker${side}"${at}>Conversation compacted ${entryTime(e)}</div>`;
    case "interruption":
      return `<div class="ce marker err${side}"${at}>Interrupted by the user ${entryTime(e)}</div>`;
    default:
      return `<div class="ce note${side}"${at}>${markupHtml(e.text)}</div>`;
  }
}

// Blocks as entryBlocks makes them: calls made together in one group, each
// call with its result under it.
function blocksHtml(blocks, agent) {
  return blocks.map((block) => {
    if (block.entry) return entryHtml(block.entry, agent);
    const pairs = block.calls.map(({ call, result }) => `<div class="pair">${entryHtml(call, agent)}`
      + (result ? entryHtml({ ...result, paired: true }, agent) : "") + "</div>").join("");
    if (block.calls.length === 1) return pairs;
    return `<div class="calls" role="group" aria-label="${block.calls.length} calls made together">`
      + `<div class="calls-head">${block.calls.length} calls made together</div>${pairs}</div>`;
  }).join("");
}

function blockSize(block) {
  return block.entry ? 1 : block.calls.reduce((n, pair) => n + (pair.result ? 2 : 1), 0);
}

function convoHtml() {
  return `<div class="convo-head"><h2>Conversation</h2><span class="convo-count muted"></span>`
    + `<span class="convo-export"><button type="button" class="export-copy">Copy as Markdown</button>`
    + ` <a class="button" href="${escapeHtml(exportUrl(convo.id))}" download="${escapeHtml(convo.id)}.md">Download .md</a></span></div>`
    + `<div class="convo-edge convo-top" hidden>Loading earlier entries…</div>`
    + `<div class="convo-list"></div><div class="convo-edge convo-bottom" hidden>Loading…</div>`;
}

async function fetchPage(from, params = {}) {
  return getJson(transcriptUrl(convo.id, { from, limit: CONVO_PAGE, ...params }));
}

function scroller() {
  return document.getElementById("view-session");
}

// The page's blocks in chunks of about CHUNK entries; a group of calls is
// never split, so a page is cut into the same chunks each time it is built.
function pageHtml(page) {
  const chunks = [];
  let chunk = [], size = 0;
  for (const block of entryBlocks(page.entries)) {
    chunk.push(block);
    size += blockSize(block);
    if (size >= CHUNK) {
      chunks.push(chunk);
      chunk = [];
      size = 0;
    }
  }
  if (chunk.length) chunks.push(chunk);
  return chunks.map((blocks, i) => {
    const height = page.heights && page.heights[i];
    return `<div class="convo-chunk"${height ? ` style="contain-intrinsic-size:auto ${height}px"` : ""}>`
      + blocksHtml(blocks) + "</div>";
  }).join("");
}

function showPage(page) {
  page.element.innerHTML = pageHtml(page);
  page.element.style.height = "";
  page.shown = true;
  renderReplies(page.element);
}

// Leaves a placeholder of the page's height; `heights` are its chunks'.
// What the reader unfolded is unfolded again when the page comes back.
function dropPage(page, height, heights) {
  page.heights = heights;
  for (const details of page.element.querySelectorAll("details.ce:not([data-agent])")) {
    convo.entries.get(Number(details.dataset.n)).open = details.open;
  }
  for (const reply of page.element.querySelectorAll(".md.pending")) convo.replies.unobserve(reply);
  page.element.style.height = `${height}px`;
  page.element.textContent = "";
  page.shown = false;
}

function measure(element) {
  return element.getBoundingClientRect().height;
}

// Keeps the pages in view and KEEP_PAGES on either side of them, and
// drops the rest. Every height is read before anything changes, so the
// page is laid out once. With no page in view (the reader is above the
// conversation) all stays as it is.
function keepNearPages() {
  const at = convo.pages.map((page, i) => (convo.inView.has(page) ? i : -1)).filter((i) => i >= 0);
  if (!at.length) return;
  const first = at[0] - KEEP_PAGES;
  const last = at[at.length - 1] + KEEP_PAGES;
  const far = convo.pages.filter((page, i) => page.shown && (i < first || i > last));
  const sizes = far.map((page) => [measure(page.element), [...page.element.children].map(measure)]);
  far.forEach((page, i) => dropPage(page, ...sizes[i]));
  convo.pages.forEach((page, i) => {
    if (!page.shown && i >= first && i <= last) showPage(page);
  });
}

function watchPages() {
  convo.near = new IntersectionObserver((seen) => {
    for (const { target, isIntersecting } of seen) {
      const page = convo.pageOf.get(target);
      if (!page) continue;
      if (isIntersecting) convo.inView.add(page);
      else convo.inView.delete(page);
    }
    keepNearPages();
  }, { root: scroller() });
}

// Adds a page above or below what is shown, built whole before it goes in;
// above, the reader's place stays where it was.
function addPage(reply, below) {
  for (const e of reply.entries) convo.entries.set(e.n, e);
  const page = { from: reply.from, entries: reply.entries, element: document.createElement("div"), shown: false, heights: null };
  page.element.className = "convo-page";
  convo.pageOf.set(page.element, page);
  showPage(page);
  if (below) {
    convo.list.append(page.element);
    convo.pages.push(page);
    convo.hi = reply.from + reply.entries.length;
  } else {
    const anchor = convo.list.firstElementChild;
    const before = anchor ? anchor.getBoundingClientRect().top : 0;
    convo.list.prepend(page.element);
    convo.pages.unshift(page);
    if (anchor) scroller().scrollTop += anchor.getBoundingClientRect().top - before;
    convo.lo = reply.from;
  }
  convo.near.observe(page.element);
  convo.total = reply.total;
  convo.root.querySelector(".convo-count").textContent = `${reply.total.toLocaleString()} entries, ${plural(reply.prompts, "prompt")}`;
  convo.root.querySelector(".convo-top").hidden = convo.lo === 0;
  convo.root.querySelector(".convo-bottom").hidden = convo.hi >= convo.total;
  watchEdges();
}

// Observing an edge afresh reports it again, so an edge still in view after a
// page was added loads the next one.
function watchEdges() {
  if (!convo.observer) return;
  for (const edge of convo.root.querySelectorAll(".convo-edge")) {
    convo.observer.unobserve(edge);
    convo.observer.observe(edge);
  }
}

// Shows the pages from `from` on, dropping what was shown.
async function resetAt(from) {
  const request = ++convo.request;
  const page = await fetchPage(from);
  if (request !== convo.request) return false;
  forgetPages();
  convo.list.textContent = "";
  convo.lo = convo.hi = page.from;
  addPage(page, true);
  return true;
}

async function loadMore(below) {
  if (convo.busy || (below ? convo.hi >= convo.total : convo.lo === 0)) return;
  convo.busy = true;
  const request = convo.request;
  try {
    const from = below ? convo.hi : Math.max(0, convo.lo - CONVO_PAGE);
    const page = await fetchPage(from, below ? {} : { limit: convo.lo - from });
    if (request === convo.request) addPage(page, below);
  } catch (error) {
    notify(`Could not read the conversation: ${error.message}`, "err");
  } finally {
    convo.busy = false;
  }
}

function forgetPages() {
  if (convo.near) convo.near.disconnect();
  convo.pages = [];
  convo.pageOf.clear();
  convo.inView.clear();
  convo.entries.clear();
  convo.results.clear();
  convo.calls.clear();
  convo.tasks.clear();
}

// The element of entry `n`, its page built again first when it was dropped.
function entryElement(n) {
  const page = convo.pages.findLast((p) => p.from <= n);
  if (!page) return null;
  if (!page.shown) showPage(page);
  return page.element.querySelector(`.ce[data-n="${n}"]:not([data-agent])`);
}

async function jumpToEntry(n) {
  if (n < convo.lo || n >= convo.hi) {
    if (!(await resetAt(Math.max(0, n - CONVO_CONTEXT)))) return null;
  }
  const element = entryElement(n);
  if (!element) return null;
  for (const marked of convo.list.querySelectorAll(".ce.target")) marked.classList.remove("target");
  convo.target = n;
  element.classList.add("target");
  element.scrollIntoView({ block: "start" });
  return element;
}

async function jumpToPrompt(index) {
  try {
    const page = await getJson(transcriptUrl(convo.id, { prompt: index, limit: 1 }));
    await jumpToEntry(page.from);
  } catch (error) {
    notify(`Could not find that prompt in the conversation: ${error.message}`, "err");
  }
}

const MAX_MARKS = 500;

// Marks every place of each of `words` (lower case) in `element` with the
// page's find colour.
function markText(element, words) {
  if (!window.CSS || !CSS.highlights) return;
  const re = wordsRegExp(words);
  const ranges = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); re && node && ranges.length < MAX_MARKS; node = walker.nextNode()) {
    re.lastIndex = 0;
    for (let m = re.exec(node.data); m && ranges.length < MAX_MARKS; m = re.exec(node.data)) {
      const range = new Range();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      ranges.push(range);
    }
  }
  if (ranges.length) CSS.highlights.set("convo-find", new Highlight(...ranges));
  else CSS.highlights.delete("convo-find");
}

// Shows a found entry's text (a folded result or summary unfolded, a reply
// rendered) and marks `words` in it.
function revealEntry(element, words) {
  for (let fold = element.parentElement?.closest("details"); fold; fold = fold.parentElement?.closest("details")) {
    fold.open = true;
  }
  if (element.tagName === "DETAILS") {
    fillResult(element);
    element.open = true;
  }
  // Marked while still plain text, a reply would lose the mark
  // when it comes into view and is rendered.
  for (const reply of element.querySelectorAll(".md.pending")) renderReply(reply);
  markText(element, words);
}

// The numbers of the entries of session `id`'s conversation that hold every
// word of `text`. The server reads the whole transcript, so entries in pages
// never loaded are found too.
async function findInConversation(id, text) {
  if (!text) return [];
  try {
    return (await getJson(transcriptUrl(id, { find: text }))).matches;
  } catch (error) {
    notify(`Could not search the conversation: ${error.message}`, "err");
    return [];
  }
}

// Shows entry `n` with `words` marked, loading only its page.
async function showConversationMatch(n, words) {
  const root = convo.root;
  await convo.ready;
  const element = convo.root === root ? await jumpToEntry(n) : null;
  if (element && convo.root === root) revealEntry(element, words);
}

async function unfoldCall(details) {
  const body = details.querySelector(".call-body");
  if (!body || details.dataset.loaded) return;
  details.dataset.loaded = "1";
  try {
    const params = { entry: details.dataset.n };
    if (details.dataset.agent) params.agent = details.dataset.agent;
    const reply = await getJson(transcriptUrl(convo.id, params));
    const input = reply.entry ? reply.entry.input : null;
    convo.inputs.set(details, input);
    body.innerHTML = callBodyHtml({ form: details.dataset.form }, input);
  } catch (error) {
    delete details.dataset.loaded;
    body.querySelector(".call-input").textContent = `Could not read the input: ${error.message}`;
  }
}

// A written file is shown whole only when asked: a file of thousands of
// lines would otherwise be coloured and laid out at once.
function showWholeWrite(button) {
  const details = button.closest(".ce");
  const input = convo.inputs.get(details);
  if (!input) return;
  details.querySelector(".written code").innerHTML = highlightFileHtml(input.file_path || "", String(input.content ?? ""));
  button.remove();
}

async function showWholeResult(button) {
  const details = button.closest(".ce");
  const params = { entry: details.dataset.n };
  if (details.dataset.agent) params.agent = details.dataset.agent;
  button.disabled = true;
  try {
    const reply = await getJson(transcriptUrl(convo.id, params));
    fillResult(details);
    details.querySelector(".rtext").textContent = reply.entry.text;
    button.remove();
  } catch (error) {
    button.disabled = false;
    notify(`Could not read the result: ${error.message}`, "err");
  }
}

async function openSubagentRun(button) {
  const box = button.nextElementSibling;
  const agent = button.dataset.run;
  const from = Number(box.dataset.next || 0);
  button.disabled = true;
  try {
    const page = await getJson(transcriptUrl(convo.id, { agent, from, limit: CONVO_PAGE }));
    box.insertAdjacentHTML("beforeend", blocksHtml(entryBlocks(page.entries), agent));
    renderReplies(box);
    box.dataset.next = String(page.from + page.entries.length);
    const done = page.from + page.entries.length >= page.total;
    button.textContent = done ? `Subagent run: ${plural(page.total, "entry")}` : "Show more of the subagent run";
    button.disabled = done;
  } catch (error) {
    button.disabled = false;
    notify(`Could not read the subagent run: ${error.message}`, "err");
  }
}

function bindConversation(root) {
  root.addEventListener("toggle", (event) => {
    if (!event.target.open) return;
    if (event.target.classList.contains("call")) unfoldCall(event.target);
    else if (event.target.classList.contains("result")) fillResult(event.target);
  }, true);
  root.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    if (button.classList.contains("whole")) showWholeResult(button);
    else if (button.classList.contains("sub-open")) openSubagentRun(button);
    else if (button.classList.contains("export-copy")) copyExport(button);
    else if (button.classList.contains("write-all")) showWholeWrite(button);
  });
}

// A running session's transcript grows as it is read: its new entries are
// added below when the reader has everything up to the end, and are
// otherwise left for the bottom edge to load. Nothing is asked while the
// page is hidden or another view is shown.
function followTranscript() {
  clearTimeout(convo.follow);
  const root = convo.root;
  convo.follow = setTimeout(async () => {
    if (convo.root !== root || !root.isConnected) return;
    if (document.visibilityState === "visible" && !convo.busy && convo.hi >= convo.total) {
      convo.busy = true;
      const request = convo.request;
      try {
        const page = await fetchPage(convo.total);
        if (request === convo.request && convo.root === root && page.total > convo.total) {
          if (page.entries.length) addPage(page, true);
        }
      } catch {
        // The server's own notice says when it stops; a missed look is retried.
      } finally {
        convo.busy = false;
      }
    }
    followTranscript();
  }, FOLLOW_MS);
}

// Fills `root` with the conversation of session `id`, from entry `entry` (or
// the top), and loads more as either edge comes into view. The way in for a
// search hit: the entry it lies in, and `words` (lower case) to mark there.
async function showConversation(root, id, entry, words = []) {
  if (convo.observer) convo.observer.disconnect();
  if (convo.replies) convo.replies.disconnect();
  forgetPages();
  let shown;
  Object.assign(convo, { id, root, total: 0, lo: 0, hi: 0, target: -1, busy: false, ready: new Promise((resolve) => { shown = resolve; }) });
  watchPages();
  root.innerHTML = convoHtml();
  convo.list = root.querySelector(".convo-list");
  bindConversation(root);
  const target = Number.isInteger(entry) && entry >= 0 ? entry : null;
  try {
    if (target == null) {
      if (!(await resetAt(0))) return;
    } else {
      const element = await jumpToEntry(target);
      if (!element) return;
      if (words.length) revealEntry(element, words);
    }
  } catch (error) {
    convo.list.innerHTML = `<p class="error" role="alert">Could not read the conversation: ${escapeHtml(error.message)}</p>`;
    return;
  } finally {
    shown();
  }
  convo.observer = new IntersectionObserver((seen) => {
    for (const edge of seen) {
      if (edge.isIntersecting) loadMore(edge.target.classList.contains("convo-bottom"));
    }
  }, { root: scroller(), rootMargin: "1200px 0px" });
  watchEdges();
  followTranscript();
}
