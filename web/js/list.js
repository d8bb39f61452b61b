// The session list. Only the rows on screen (and a few beyond) exist in the
// page, so ten thousand sessions scroll as smoothly as ten. The rows are
// grouped under date headings, but for a list ranked by relevance, whose
// dates run in no order; `layout` says where each row lies.

const OVERSCAN_ROWS = 4;
let rowHeight = 0;      // as the style sheet sizes a row and a date heading,
let headingHeight = 0;  // measured at start and on every resize
let scrollFrame = 0;

// headsThrough[i]: the headings above row i, its own included; heading[i]:
// the text of the heading that opens row i's group, when it opens one.
const layout = { headsThrough: new Int32Array(0), heading: new Map() };

// Read from a row and a heading made for the purpose, as computed heights:
// they are in pixels whatever units the style sheet uses, and are there even
// while the list is hidden (the page opened on a session).
function measureRowHeights() {
  const probe = document.createElement("div");
  probe.style.visibility = "hidden";
  probe.innerHTML = `<div class="row"></div><div class="date-head"></div>`;
  document.getElementById("list").append(probe);
  const [row, heading] = [...probe.children].map((element) => parseFloat(getComputedStyle(element).height));
  probe.remove();
  rowHeight = row;
  headingHeight = heading;
}

function layOutRows() {
  const count = state.shown.length;
  const bounds = dateBounds();
  layout.headsThrough = new Int32Array(count);
  layout.heading = new Map();
  // The list runs newest first: a row opens a group only once it lies
  // before the start of the group above it.
  let group = null;
  let since = Infinity;
  let heads = 0;
  // Ranked, or sorted by cost, the list has no runs of dates to head.
  if (showsRankedList() || state.filter.sort === "cost") return;
  for (let i = 0; i < count; i++) {
    const ms = state.shown[i].endedMs;
    if (!(ms >= since)) {
      const next = dateGroup(ms, bounds);
      since = next.since;
      if (next.group !== group) {
        group = next.group;
        heads++;
        layout.heading.set(i, dateHeading(group, ms));
      }
    }
    layout.headsThrough[i] = heads;
  }
}

function rowTop(index) {
  return index * rowHeight + (layout.headsThrough[index] || 0) * headingHeight;
}

function listHeight() {
  const count = state.shown.length;
  return count ? rowTop(count - 1) + rowHeight : 0;
}

// The first row whose bottom lies below `y`.
function rowAt(y) {
  let low = 0;
  let high = state.shown.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (rowTop(mid) + rowHeight <= y) low = mid + 1;
    else high = mid;
  }
  return low;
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
  const cost = sessionCostHtml(s);
  if (cost) items.push(cost);
  if (Number.isFinite(s.size)) items.push(`<span title="Transcript size">${byteSize(s.size)}</span>`);
  if (s.models && s.models.length) {
    items.push(`<span title="${escapeHtml(s.models.join(", "))}">${escapeHtml(s.models.map(shortModel).join(", "))}</span>`);
  }
  if (s.nSubagents) items.push(`<span>${plural(s.nSubagents, "subagent")}</span>`);
  if (s.sidechain) items.push(`<span>sidechain</span>`);
  return items.join(" · ");
}

function rowHtml(s, index, count, now) {
  const branch = s.gitBranch
    ? `<span class="branch" title="Git branch">⎇ ${highlight(s.gitBranch)}</span>` : "";
  const heading = layout.heading.get(index);
  const head = heading === undefined ? ""
    : `<div class="date-head" aria-hidden="true" style="top:${rowTop(index) - headingHeight}px">${heading}</div>`;
  return `${head}<div class="row" role="option" id="row-${index}" data-index="${index}"`
    + ` aria-selected="${index === state.selected}" aria-posinset="${index + 1}" aria-setsize="${count}"`
    + ` style="top:${rowTop(index)}px">`
    + `<div class="l1">${liveBadge(state.live[s.id])}<span class="title" dir="auto">${highlight(s.title)}</span>`
    + `<span class="proj" title="${escapeHtml(s.cwd || "")}">${highlight(s.project)}</span>${branch}`
    + `<time datetime="${escapeHtml(s.ended || "")}" title="${s.exactHtml ??= escapeHtml(exactTime(s.endedMs))} (${relativeTime(s.endedMs, now)})">`
    + `${rowDate(s.endedMs, now)}</time></div>`
    + promptLineHtml(s)
    + `<div class="l3">${s.statsHtml ??= statsHtml(s)}</div></div>`;
}

function emptyListHtml() {
  if (!state.version) return "Loading sessions…";
  if (state.filter.live && !state.liveKnown && state.all.length) return "Checking which sessions are running…";
  if (state.all.length) return "No session matches the filter.";
  const folder = `<span class="mono">${escapeHtml(state.projectsDir || "~/.claude/projects")}</span>`;
  if (isIndexing(state.progress)) return `Reading the Claude Code transcripts in ${folder}…`;
  return `No sessions yet. Vellumark lists the Claude Code transcripts in ${folder}, and found none there.`;
}

function renderVisibleRows() {
  const list = document.getElementById("list");
  const spacer = document.getElementById("list-spacer");
  const count = state.shown.length;
  if (!count) {
    spacer.innerHTML = `<div class="empty">${emptyListHtml()}</div>`;
    list.removeAttribute("aria-activedescendant");
    return;
  }
  const height = list.clientHeight || window.innerHeight;
  const first = Math.max(0, rowAt(list.scrollTop) - OVERSCAN_ROWS);
  const last = Math.min(count, rowAt(list.scrollTop + height) + 1 + OVERSCAN_ROWS);
  const now = Date.now();
  let html = "";
  for (let i = first; i < last; i++) html += rowHtml(state.shown[i], i, count, now);
  spacer.innerHTML = html;
  if (last >= count - OVERSCAN_ROWS) loadMoreResults();
  if (state.selected >= first && state.selected < last) {
    list.setAttribute("aria-activedescendant", `row-${state.selected}`);
  } else {
    list.removeAttribute("aria-activedescendant");
  }
}

// "2,000 sessions", "12 of 2,000 sessions", and while the first pass runs,
// that the list is not whole yet.
function renderCount() {
  const total = state.all.filter((s) => state.filter.side || !s.sidechain).length;
  let text = state.shown.length === total
    ? plural(total, "session") + searchNote() : `${state.shown.length} of ${plural(total, "session")}${searchNote()}`;
  const matches = matchesCount();
  if (matches) text = matches + searchNote();
  else if (state.total > state.all.length) text = `the newest ${state.all.length} of ${plural(state.total, "session")} — loading the rest`;
  const progress = state.progress;
  if (progress && progress.initial) {
    text += progress.total ? ` — partial, ${progress.done} of ${progress.total} transcripts read` : " — partial";
  }
  if (state.filter.live && !state.liveKnown) text += " — live status coming";
  document.getElementById("count").textContent = state.version ? text : "";
  renderSuggestion();
}

function renderList({ toTop = false } = {}) {
  const list = document.getElementById("list");
  layOutRows();
  document.getElementById("list-spacer").style.height = `${listHeight()}px`;
  renderCount();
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
  const top = rowTop(state.selected);
  const above = layout.heading.has(state.selected) ? headingHeight : 0;
  if (top - above < list.scrollTop) list.scrollTop = top - above;
  else if (top + rowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + rowHeight - list.clientHeight;
}

function selectRow(index) {
  if (!state.shown.length) return;
  moveSelection(index);
  scrollToSelected();
  renderVisibleRows();
}

function selectedSession() {
  return state.shown[state.selected] || null;
}

function openSelected() {
  const s = selectedSession();
  if (s) navigate(fullTextHash(s.id));
}

function onListClick(event) {
  const row = event.target.closest(".row");
  if (!row) return;
  moveSelection(Number(row.dataset.index));
  openSelected();
}

function bindList() {
  const list = document.getElementById("list");
  list.addEventListener("scroll", onListScroll, { passive: true });
  list.addEventListener("click", onListClick);
  window.addEventListener("resize", () => {
    measureRowHeights();
    renderList();
  });
}
