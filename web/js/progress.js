// Indexing progress in the header. While a pass runs the page polls the
// status and refreshes the list when the pass ends; during the first pass
// it also reloads the list now and then, so it grows as sessions are read.

const POLL_MS = 1000;
const FIRST_PASS_RELOAD_MS = 3000;
let progressTimer = 0;

function isIndexing(progress) {
  return Boolean(progress && (progress.indexing || progress.initial));
}

function showProgress(progress) {
  state.progress = progress || null;
  const running = isIndexing(progress);
  document.getElementById("progress").hidden = !running;
  if (!running) return;
  const bar = document.getElementById("progress-bar");
  bar.max = Math.max(1, progress.total || 0);
  bar.value = progress.done || 0;
  document.getElementById("progress-text").textContent = progress.total
    ? `Indexing ${progress.done} / ${progress.total}` : "Indexing…";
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
  if (!isIndexing(progress)) {
    stopWatchingProgress();
    await loadSessions();
  } else if (progress.initial && Date.now() - loadedAt > FIRST_PASS_RELOAD_MS) {
    await loadSessions();
  } else if (state.view === "list") {
    renderCount();
  }
}

function watchProgress() {
  if (progressTimer) return;
  progressTimer = setInterval(pollStatus, POLL_MS);
}

function stopWatchingProgress() {
  clearInterval(progressTimer);
  progressTimer = 0;
}
