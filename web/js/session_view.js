// One session: what it was, what it asked, what it wrote, and the way back
// into it. Long lists show their first LIST_HEAD items and a button for the
// rest (session_find.js), so a session of thousands of prompts opens at once.

const FOLD_CHARS = 280;
const FOLD_LINES = 5;
let sessionRequest = 0;

// The server's title of the session, from its summary in the list. Until the
// list has come (a session opened from its address), or for a session the
// list does not hold, its id stands in.
function digestTitle(d) {
  return state.byId.get(d.id)?.title ?? d.id;
}

// Puts the title in place once the list has come.
function showSessionTitle() {
  const d = state.current;
  if (!d) return;
  document.getElementById("view-session").querySelector("h1").textContent = digestTitle(d);
  document.title = `${digestTitle(d)} — Vellumark`;
}

function factsHtml(d) {
  const started = parseTime(d.started);
  const ended = parseTime(d.ended);
  const facts = [
    ["Project", d.cwd ? `<span title="${escapeHtml(d.cwd)}">${escapeHtml(projectLabel(d.cwd))}</span> <span class="muted mono">${escapeHtml(d.cwd)}</span>` : "—"],
    ["Branch", d.gitBranch ? `⎇ ${escapeHtml(d.gitBranch)}` : "—"],
    ["Started", `<span title="${escapeHtml(d.started || "")}">${escapeHtml(exactTime(started) || "—")}</span>`],
    ["Ended", `<span title="${escapeHtml(d.ended || "")}">${escapeHtml(exactTime(ended) || "—")}</span> <span class="muted">${Number.isFinite(ended) ? relativeTime(ended) : ""}</span>`],
    ["Duration", duration(started, ended) || "—"],
    ["Version", escapeHtml(d.version || "—")],
    ["Models", (d.models || []).map((m) => `<span title="${escapeHtml(m)}">${escapeHtml(shortModel(m))}</span>`).join(", ") || "—"],
    ["Output tokens", `<span title="${(d.outputTokens || 0).toLocaleString()}">${compactNumber(d.outputTokens)}</span>`],
    ["Prompts", String(d.nMessages ?? (d.prompts || []).length)],
    ["Subagents", String(d.nSubagents || 0)],
    ["Live", `<span id="sess-live">${liveFactHtml(d.live)}</span>`],
    ["Session", `<span class="mono">${escapeHtml(d.id)}</span>`],
  ];
  return `<dl class="facts">${facts.map(([k, v]) => `<dt>${k}</dt><dd>${v}</dd>`).join("")}</dl>`;
}

function promptsHtml(prompts) {
  if (!prompts.length) return `<p class="muted">No prompts.</p>`;
  const items = shownItems("prompts", prompts).map((p, i) => {
    const text = String(p.text ?? "");
    const unfold = findHits("prompts", i);
    const long = !unfold && (text.length > FOLD_CHARS || text.split("\n").length > FOLD_LINES);
    const ms = parseTime(p.t);
    return `<li data-item="prompts-${i}"><time datetime="${escapeHtml(p.t || "")}" title="${escapeHtml(p.t || "")}">${escapeHtml(exactTime(ms) || "—")}</time>`
      + `<div class="ptext${long ? " folded" : ""}" dir="auto">${findMarked(text)}</div>`
      + (long ? `<button type="button" class="more" aria-expanded="false">Show all</button>` : "")
      + `<button type="button" class="jump" data-act="jump" data-prompt="${i}">In the conversation</button>`
      + `</li>`;
  });
  return `<ol class="prompts">${items.join("")}</ol>${showAllHtml("prompts", prompts.length)}`;
}

function fileRowHtml(path, info, item) {
  const exists = info && info.exists;
  const mtime = exists ? info.mtime * 1000 : NaN;
  const gone = exists ? "" : ` <span class="gone">no longer exists</span>`;
  const disabled = exists ? "" : " disabled";
  const dir = path.slice(0, path.length - baseName(path).length);
  return `<tr data-item="${item}"><td class="path mono" title="${escapeHtml(path)}">${findMarked(baseName(path))}${gone}`
    + `<span class="dir">${findMarked(dir)}</span></td>`
    + `<td class="num">×${info ? info.count : "?"}</td>`
    + `<td class="num">${exists ? byteSize(info.size) : "—"}</td>`
    + `<td class="num" title="${escapeHtml(exactTime(mtime))}">${exists ? relativeTime(mtime) : "—"}</td>`
    + `<td class="btns"><button type="button" data-act="view" data-path="${escapeHtml(path)}"${disabled}>View</button> `
    + `<button type="button" data-act="open" data-path="${escapeHtml(path)}"${disabled}>Open</button> `
    + `<button type="button" data-act="reveal" data-path="${escapeHtml(path)}">Reveal</button></td></tr>`;
}

function filesHtml(heading, list, files) {
  const entries = Object.entries(files || {});
  if (!entries.length) return "";
  return `<section class="section" data-list="${list}"><h2>${heading} (${entries.length})</h2>`
    + `<table class="files"><thead><tr><th>Path</th><th title="Calls">×</th><th>Size</th><th>Modified</th><th><span class="muted">Actions</span></th></tr></thead>`
    + `<tbody>${shownItems(list, entries).map(([path, info], i) => fileRowHtml(path, info, `${list}-${i}`)).join("")}</tbody></table>`
    + `${showAllHtml(list, entries.length)}</section>`;
}

function reportsHtml(written) {
  const reports = Object.entries(written || {}).filter(([path, info]) => path.endsWith(".html") && info && info.exists);
  if (!reports.length) return "";
  return `<section class="section"><h2>Reports</h2>${reports.map(([path]) =>
    `<h3 class="mono" title="${escapeHtml(path)}">${escapeHtml(baseName(path))}</h3>`
    + `<iframe class="report" sandbox="allow-scripts allow-popups" loading="lazy" referrerpolicy="no-referrer"`
    + ` title="Report ${escapeHtml(baseName(path))}" src="${escapeHtml(rawUrl(path))}"></iframe>`).join("")}</section>`;
}

function commitsHtml(commits) {
  if (!commits || !commits.length) return "";
  return `<section class="section" data-list="commits"><h2>Commits (${commits.length})</h2>`
    + `<ol class="commits">${shownItems("commits", commits).map((c, i) =>
      `<li data-item="commits-${i}" dir="auto">${findMarked(c)}</li>`).join("")}</ol>${showAllHtml("commits", commits.length)}</section>`;
}

function toolsHtml(tools) {
  const entries = Object.entries(tools || {}).sort((a, b) => b[1] - a[1]);
  if (!entries.length) return "";
  const max = entries[0][1] || 1;
  const rows = entries.map(([name, n]) => `<span class="mono">${escapeHtml(name)}</span>`
    + `<div class="bar" style="width:${(100 * n) / max}%" role="presentation"></div><span>${n}</span>`);
  return `<section class="section"><h2>Tool use</h2><div class="bars" role="img" aria-label="Tool calls per tool: `
    + `${escapeHtml(entries.map(([name, n]) => `${name} ${n}`).join(", "))}">${rows.join("")}</div></section>`;
}

// One part of the view, by the name that data-list gives it.
function sessionPartHtml(d, list) {
  if (list === "prompts") {
    return `<section class="section" data-list="prompts"><h2>Prompts (${(d.prompts || []).length})</h2>${promptsHtml(d.prompts || [])}</section>`;
  }
  if (list === "written") return filesHtml("Files written", "written", d.written);
  if (list === "edited") return filesHtml("Files edited", "edited", d.edited);
  return commitsHtml(d.commits);
}

function sessionHtml(d) {
  return `<div class="sess-bar"><button type="button" class="back" data-act="back">← Sessions</button>${findBarHtml()}</div>`
    + `<header class="sess-head"><h1 tabindex="-1" dir="auto">${escapeHtml(digestTitle(d))}</h1>${factsHtml(d)}`
    + `<div class="actions"><button type="button" class="primary" data-act="resume" title="r">Resume</button>`
    + `<button type="button" data-act="fork">Fork</button>`
    + `<button type="button" data-act="copy">Copy resume command</button></div></header>`
    + `<div class="sess-body">${sessionPartHtml(d, "prompts")}`
    + `<div>${sessionPartHtml(d, "written")}${sessionPartHtml(d, "edited")}`
    + `${sessionPartHtml(d, "commits")}${toolsHtml(d.tools)}</div></div>`
    + `<section class="section"><h2>Tokens and cost</h2><div id="sess-usage"><p class="muted">Loading…</p></div></section>`
    + reportsHtml(d.written)
    + `<section class="section convo" id="conversation"></section>`;
}

function onSessionClick(event) {
  const button = event.target.closest("button");
  if (!button) return;
  const d = state.current;
  const act = button.dataset.act;
  if (button.classList.contains("more")) {
    const text = button.previousElementSibling;
    const folded = text.classList.toggle("folded");
    button.textContent = folded ? "Show all" : "Show less";
    button.setAttribute("aria-expanded", String(!folded));
  } else if (act === "back") goBack();
  else if (!d) return;
  else if (act === "all") showWholeList(button.dataset.list);
  else if (act === "resume") resumeSession(d);
  else if (act === "fork") resumeSession(d, true);
  else if (act === "copy") copyResumeCommand(d);
  else if (act === "view") navigate(fileHash(button.dataset.path, d.id));
  else if (act === "open") openPath(button.dataset.path);
  else if (act === "reveal") revealPath(button.dataset.path);
  else if (act === "jump") jumpToPrompt(Number(button.dataset.prompt));
}

// `opened`: the view comes from elsewhere, rather than showing again the
// session it shows; it then starts from the filter's words. `prompt` (from
// 1) is the prompt a search hit opens at, `entry` the conversation's, where
// `marks` (its matched words) are marked.
async function showSession(id, prompt = 0, entry = null, opened = true, marks = []) {
  const view = document.getElementById("view-session");
  const request = ++sessionRequest;
  if (!state.current || state.current.id !== id) {
    setCurrentSession(null);
    view.innerHTML = `<p class="muted">Loading…</p>`;
  }
  try {
    // The digest without the live status, which would wait on the listing
    // of running sessions; the list's live map stands in for it.
    const digest = await getJson(`/api/digest/${encodeSessionId(id)}`);
    if (request !== sessionRequest) return;
    digest.live = state.live[digest.id] ?? null;
    const fresh = opened || !state.current || state.current.id !== digest.id;
    setCurrentSession(digest);
    const searched = fresh ? startFind(state.filter.q) : null;
    view.innerHTML = sessionHtml(digest);
    showSessionTitle();
    // The title takes the focus, not Resume: a repeated Enter must not
    // open a terminal.
    view.querySelector("h1").focus();
    // Opened at a prompt or an entry, the view stays there rather than go to
    // a match in the conversation.
    if (fresh) jumpToFirstHit(prompt || entry != null ? null : searched);
    if (prompt) markPrompt(view, prompt);
    showConversation(view.querySelector("#conversation"), digest.id, entry, marks);
    showSessionUsage(digest.id);
  } catch (error) {
    if (request !== sessionRequest) return;
    view.innerHTML = `<button type="button" class="back" data-act="back">← Sessions</button>`
      + `<p class="error" role="alert">Could not open the session ${escapeHtml(id)}: ${escapeHtml(error.message)}</p>`;
    notify(`Could not open the session: ${error.message}`, "err");
  }
}

function liveFactHtml(live) {
  return live ? liveBadge(live) : `<span class="muted">not running</span>`;
}

function showSessionLive() {
  const d = state.current;
  const cell = document.getElementById("sess-live");
  if (!d || !cell) return;
  d.live = state.live[d.id] ?? null;
  cell.innerHTML = liveFactHtml(d.live);
}

function bindSessionView() {
  const view = document.getElementById("view-session");
  view.addEventListener("click", onSessionClick);
  bindFind(view);
}
