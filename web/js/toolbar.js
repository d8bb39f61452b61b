// The filter controls. Each change updates the address and the list at once;
// typing replaces the current history entry, the other controls add one.

function setFilter(changes, { replace = false } = {}) {
  state.filter = { ...state.filter, ...changes };
  if (replace) history.replaceState(history.state, "", listHash(state.filter));
  else history.pushState({ pushed: true }, "", listHash(state.filter));
  refreshListView({ toTop: true });
}

function refreshListView({ toTop = false } = {}) {
  syncToolbar();
  if (applyFilter()) renderList({ toTop });
  else renderVisibleRows();
  renderActivity();
}

function projectCounts() {
  const counts = new Map();
  for (const s of state.all) {
    if (s.sidechain && !state.filter.side) continue;
    const key = s.cwd || "";
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1] || projectLabel(a[0]).localeCompare(projectLabel(b[0])));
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

function syncToolbar() {
  const f = state.filter;
  const input = document.getElementById("filter");
  if (input.value !== f.q) input.value = f.q;
  const select = document.getElementById("project");
  if (select.dataset.key !== `${state.version}/${f.side}`) renderProjects();
  if (select.value !== f.project) renderProjects();
  document.getElementById("live-only").checked = f.live;
  document.getElementById("sidechains").checked = f.side;
  document.getElementById("from").value = f.from;
  document.getElementById("to").value = f.to;
}

function bindToolbar() {
  const byId = (id) => document.getElementById(id);
  byId("filter").addEventListener("input", (e) => setFilter({ q: e.target.value }, { replace: true }));
  byId("project").addEventListener("change", (e) => setFilter({ project: e.target.value }));
  byId("live-only").addEventListener("change", (e) => setFilter({ live: e.target.checked }));
  byId("sidechains").addEventListener("change", (e) => setFilter({ side: e.target.checked }));
  byId("from").addEventListener("change", (e) => setFilter({ from: e.target.value }));
  byId("to").addEventListener("change", (e) => setFilter({ to: e.target.value }));
  byId("clear").addEventListener("click", () => setFilter({ ...EMPTY_FILTER }));
}
