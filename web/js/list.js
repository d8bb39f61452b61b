// The session list. Only the rows on screen (and a few beyond) exist in the
// page, so ten thousand sessions scroll as smoothly as ten.

const OVERSCAN_ROWS = 4;
let rowHeight = 0;  // the CSS's --row-h, measured at start
let scrollFrame = 0;

function measureRowHeight() {
  rowHeight = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--row-h"));
}

function statsHtml(s) {
  const items = [];
  const span = duration(s.startedMs, s.endedMs);
  if (span) items.push(`<span title="Duration">${span}</span>`);
  items.push(`<span>${plural(s.nPrompts || 0, "prompt")}</span>`);
  if (s.nWritten) items.push(`<span>${s.nWritten} written</span>`);
  if (s.nEdited) items.push(`<span>${s.nEdited} edited</span>`);
  if (s.nCommits) items.push(`<span>${plural(s.nCommits, "commit")}</span>`);
  items.push(`<span title="${(s.outputTokens || 0).toLocaleString()} output tokens">${compactNumber(s.outputTokens)} tokens</span>`);
  if (s.models && s.models.length) {
    items.push(`<span title="${escapeHtml(s.models.join(", "))}">${escapeHtml(s.models.map(shortModel).join(", "))}</span>`);
  }
  if (s.nSubagents) items.push(`<span>${plural(s.nSubagents, "subagent")}</span>`);
  if (s.sidechain) items.push(`<span>sidechain</span>`);
  return items.join(" · ");
}

function rowHtml(s, index, count) {
  const branch = s.gitBranch
    ? `<span class="branch" title="Git branch">⎇ ${highlight(s.gitBranch)}</span>` : "";
  return `<div class="row" role="option" id="row-${index}" data-index="${index}"`
    + ` aria-selected="${index === state.selected}" aria-posinset="${index + 1}" aria-setsize="${count}"`
    + ` style="top:${index * rowHeight}px">`
    + `<div class="l1">${liveBadge(state.live[s.id])}<span class="title">${highlight(s.title)}</span>`
    + `<span class="proj" title="${escapeHtml(s.cwd || "")}">${highlight(s.project)}</span>${branch}`
    + `<time datetime="${escapeHtml(s.ended || "")}" title="${s.exactHtml ??= escapeHtml(exactTime(s.endedMs))}">${relativeTime(s.endedMs)}</time></div>`
    + promptLineHtml(s)
    + `<div class="l3">${s.statsHtml ??= statsHtml(s)}</div></div>`;
}

function renderVisibleRows() {
  const list = document.getElementById("list");
  const spacer = document.getElementById("list-spacer");
  const count = state.shown.length;
  if (!count) {
    const why = !state.version ? "Loading sessions…"
      : state.all.length ? "No session matches the filter." : "No sessions yet.";
    spacer.innerHTML = `<div class="empty">${why}</div>`;
    list.removeAttribute("aria-activedescendant");
    return;
  }
  const height = list.clientHeight || window.innerHeight;
  const first = Math.max(0, Math.floor(list.scrollTop / rowHeight) - OVERSCAN_ROWS);
  const last = Math.min(count, Math.ceil((list.scrollTop + height) / rowHeight) + OVERSCAN_ROWS);
  let html = "";
  for (let i = first; i < last; i++) html += rowHtml(state.shown[i], i, count);
  spacer.innerHTML = html;
  if (state.selected >= first && state.selected < last) {
    list.setAttribute("aria-activedescendant", `row-${state.selected}`);
  } else {
    list.removeAttribute("aria-activedescendant");
  }
}

function renderList({ toTop = false } = {}) {
  const list = document.getElementById("list");
  document.getElementById("list-spacer").style.height = `${state.shown.length * rowHeight}px`;
  const total = state.all.filter((s) => state.filter.side || !s.sidechain).length;
  document.getElementById("count").textContent = state.shown.length === total
    ? plural(total, "session") + searchNote() : `${state.shown.length} of ${plural(total, "session")}${searchNote()}`;
  if (toTop) list.scrollTop = 0;
  renderVisibleRows();
}

function onListScroll() {
  if (scrollFrame) return;
  scrollFrame = requestAnimationFrame(() => {
    scrollFrame = 0;
    renderVisibleRows();
  });
}

function scrollToSelected() {
  const list = document.getElementById("list");
  const top = state.selected * rowHeight;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + rowHeight - list.clientHeight;
}

function selectRow(index) {
  if (!state.shown.length) return;
  state.selected = Math.min(state.shown.length - 1, Math.max(0, index));
  scrollToSelected();
  renderVisibleRows();
}

function selectedSession() {
  return state.shown[state.selected] || null;
}

function openSelected() {
  const s = selectedSession();
  if (s) navigate(sessionHash(s.id, fullTextPrompt(s.id)));
}

function onListClick(event) {
  const row = event.target.closest(".row");
  if (!row) return;
  state.selected = Number(row.dataset.index);
  openSelected();
}

function bindList() {
  const list = document.getElementById("list");
  list.addEventListener("scroll", onListScroll, { passive: true });
  list.addEventListener("click", onListClick);
  window.addEventListener("resize", () => {
    measureRowHeight();
    renderList();
  });
}
