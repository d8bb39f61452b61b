// The filter controls. Each change updates the address and the list at once;
// typing replaces the current history entry, the other controls add one.

// Typing updates the address once it pauses: browsers throttle pages that
// rewrite their address on every key.
const ADDRESS_DELAY_MS = 250;
let addressTimer = 0;

function flushAddress() {
  if (!addressTimer) return;
  clearTimeout(addressTimer);
  addressTimer = 0;
  history.replaceState(history.state, "", listHash(state.filter));
}

function setFilter(changes, { replace = false } = {}) {
  mergeFilter(changes);
  if (replace) {
    clearTimeout(addressTimer);
    addressTimer = setTimeout(flushAddress, ADDRESS_DELAY_MS);
  } else {
    flushAddress();
    history.pushState({ pushed: true }, "", listHash(state.filter));
  }
  refreshListView({ toTop: true });
}

// The list comes first; the project picker and the activity calendar are
// brought up to date when the page is next idle, so they never hold up the
// list.
function refreshListView({ toTop = false } = {}) {
  syncFilterInputs();
  if (applyFilter()) renderList({ toTop });
  else renderVisibleRows();
  scheduleExtras();
}

let extrasPending = 0;

function scheduleExtras() {
  if (extrasPending) return;
  extrasPending = whenIdle(() => {
    extrasPending = 0;
    syncProjects();
    renderActivity();
    warmSessions();
  });
}

function projectCounts() {
  const counts = new Map();
  for (const s of state.all) {
    if (s.sidechain && !state.filter.side) continue;
    const key = s.cwd || "";
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
}

function renderProjects() {
  const select = document.getElementById("project");
  const counts = projectCounts();
  const total = counts.reduce((sum, [, n]) => sum + n, 0);
  let html = `<option value="">All projects (${total})</option>`;
  const picked = state.filter.project;
  if (picked && !counts.some(([cwd]) => cwd === picked)) counts.push([picked, 0]);
  for (const [cwd, n] of counts) {
    if (!cwd) continue;
    html += `<option value="${escapeHtml(cwd)}" title="${escapeHtml(cwd)}">${escapeHtml(projectLabel(cwd))} (${n})</option>`;
  }
  select.innerHTML = html;
  select.value = picked;
  select.dataset.key = `${state.version}/${state.filter.side}`;
}

function syncProjects() {
  const select = document.getElementById("project");
  if (select.dataset.key !== `${state.version}/${state.filter.side}` || select.value !== state.filter.project) {
    renderProjects();
  }
}

function syncFilterInputs() {
  const f = state.filter;
  const input = document.getElementById("filter");
  if (input.value !== f.q) input.value = f.q;
  document.getElementById("live-only").checked = f.live;
  document.getElementById("sidechains").checked = f.side;
  document.getElementById("from").value = f.from;
  document.getElementById("to").value = f.to;
  const order = document.getElementById("order");
  order.value = f.order;
  order.disabled = !f.q.trim();  // without words the list is always newest first
  document.getElementById("sort").value = f.sort;
}

function bindToolbar() {
  const byId = (id) => document.getElementById(id);
  byId("filter").addEventListener("input", (e) => setFilter({ q: e.target.value }, { replace: true }));
  byId("project").addEventListener("change", (e) => setFilter({ project: e.target.value }));
  byId("live-only").addEventListener("change", (e) => setFilter({ live: e.target.checked }));
  byId("sidechains").addEventListener("change", (e) => setFilter({ side: e.target.checked }));
  byId("from").addEventListener("change", (e) => setFilter({ from: e.target.value }));
  byId("to").addEventListener("change", (e) => setFilter({ to: e.target.value }));
  byId("order").addEventListener("change", (e) => setFilter({ order: e.target.value }));
  byId("sort").addEventListener("change", (e) => setFilter({ sort: e.target.value }));
  byId("clear").addEventListener("click", () => setFilter({ ...EMPTY_FILTER }));
}
