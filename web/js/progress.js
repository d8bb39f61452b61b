// Indexing progress in the header. While a pass runs the page polls the
// status and refreshes the list when the pass ends; during the first pass
// it also reloads the list now and then, so it grows as sessions are read.
// The first pass publishes the newest sessions first, so until a screenful
// is listed the page polls quickly and reloads whenever more were read.

const POLL_MS = 1000;
const FIRST_SCREEN_POLL_MS = 200;
const FIRST_SCREEN_ROWS = 50;
const FIRST_PASS_RELOAD_MS = 3000;
let progressTimer = 0;

function wantsFirstScreen(progress) {
  return Boolean(progress && progress.initial) && state.all.length < FIRST_SCREEN_ROWS;
}

function isIndexing(progress) {
  return Boolean(progress && (progress.indexing || progress.initial));
}

function showProgress(progress) {
  setProgress(progress);
  const running = isIndexing(progress);
  document.getElementById("progress").hidden = !running;
  if (!running) return;
  const bar = document.getElementById("progress-bar");
  bar.max = Math.max(1, progress.total || 0);
  bar.value = progress.done || 0;
  document.getElementById("progress-text").textContent = progress.total
    ? `Indexing ${progress.done} / ${progress.total}` : "Indexing…";
}

// What the server could not write to its cache, and why: the sessions are
// still served, from its memory, but the user should know. Asked again now
// and then while it lasts, so that it goes once the server's retry works.
const CACHE_TROUBLE_POLL_MS = 30000;
let cacheTroubleTimer = 0;

function showCacheTrouble(troubles) {
  const line = document.getElementById("cache-trouble");
  clearTimeout(cacheTroubleTimer);
  cacheTroubleTimer = 0;
  line.hidden = !troubles || !troubles.length;
  if (line.hidden) return;
  const stores = troubles.map((t) => `${t.store}: ${t.reason}`).join("; ");
  const retry = Math.min(...troubles.map((t) => t.retryIn));
  line.textContent = `The cache cannot be saved (${stores}). Sessions are served from memory; `
    + `tried again ${retry > 0 ? `in ${formatWait(retry)}` : "at the next pass"}.`;
  cacheTroubleTimer = setTimeout(checkCache, CACHE_TROUBLE_POLL_MS);
}

function formatWait(seconds) {
  return seconds < 90 ? `${seconds} s` : `${Math.round(seconds / 60)} min`;
}

async function checkCache() {
  try {
    showCacheTrouble((await getJson("/api/status")).cacheTrouble);
  } catch {
    // the server watch says when the server is gone
  }
}

async function pollStatus() {
  let progress;
  try {
    progress = await getJson("/api/status");
  } catch (error) {
    stopWatchingProgress();
    notify(`Could not read the indexing status: ${error.message}`, "err");
    return;
  }
  if (!progressTimer) return;
  showProgress(progress);
  showCacheTrouble(progress.cacheTrouble);
  if (!isIndexing(progress)) {
    stopWatchingProgress();
    await loadSessions();
  } else if (wantsFirstScreen(progress) ? progress.done > state.all.length
    : progress.initial && Date.now() - loadedAt > FIRST_PASS_RELOAD_MS) {
    await loadSessions();
  } else if (state.view === "list") {
    renderCount();
  }
}

function watchProgress() {
  if (progressTimer) return;
  progressTimer = setTimeout(pollAgain, wantsFirstScreen(state.progress) ? FIRST_SCREEN_POLL_MS : POLL_MS);
}

async function pollAgain() {
  await pollStatus();
  if (!progressTimer) return;
  progressTimer = 0;
  watchProgress();
}

function stopWatchingProgress() {
  clearTimeout(progressTimer);
  progressTimer = 0;
}

// Refreshes the list after a reload so that the selected row keeps its place
// on screen: sessions read meanwhile may sort above it.
function refreshKeepingPlace() {
  const list = document.getElementById("list");
  const id = selectedSession()?.id;
  const before = id === undefined ? 0 : rowTop(state.selected) - list.scrollTop;
  refreshListView();
  if (id === undefined || selectedSession()?.id !== id) return;
  const moved = rowTop(state.selected) - list.scrollTop - before;
  if (moved === 0) return;
  list.scrollTop += moved;
  renderVisibleRows();
}
