// Indexing progress in the header. While a pass runs the page polls the
// status and refreshes the list when the pass ends.

const POLL_MS = 1000;
let progressTimer = 0;

function showProgress(progress) {
  const running = Boolean(progress && (progress.indexing || progress.initial));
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
  if (!progress.indexing && !progress.initial) {
    stopWatchingProgress();
    await loadSessions();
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
