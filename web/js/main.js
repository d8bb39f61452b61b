// Start-up and the switch between the three views.

// A tab that comes back after a while lists what the server's refresher
// has indexed meanwhile.
const STALE_MS = 30_000;
let loadedAt = 0;

function reloadWhenStale() {
  const stopped = !document.getElementById("stopped").hidden;
  if (!stopped && document.visibilityState === "visible" && Date.now() - loadedAt > STALE_MS) loadSessions();
}

async function loadSessions() {
  loadedAt = Date.now();
  let reply;
  try {
    reply = await getJson("/api/sessions", { mark: "vm:sessions-reply" });
  } catch (error) {
    notify(`Could not load the sessions: ${error.message}`, "err");
    return;
  }
  setSessions(reply);
  if (state.view === "list") refreshListView();
  else if (state.view === "session") showSessionTitle();
  showProgress(reply.progress);
  if (reply.progress && (reply.progress.indexing || reply.progress.initial)) watchProgress();
}

function showRoute() {
  const route = parseRoute();
  const previous = state.view;
  state.view = route.view;
  for (const name of ["list", "session", "file"]) {
    document.getElementById(`view-${name}`).hidden = name !== route.view;
  }
  if (route.view === "list") {
    document.title = "Vellumark";
    state.filter = route.filter;
    refreshListView();
    if (previous !== "list") {
      scrollToSelected();
      renderVisibleRows();
      document.getElementById("list").focus();
    }
  } else if (route.view === "session") {
    showSession(route.id, route.prompt, route.entry);
  } else {
    showFile(route.path);
  }
}

// The first render is measured from the moment the reply arrives until the
// list has been painted; bench/browser reads it.
function markFirstPaint() {
  requestAnimationFrame(() => setTimeout(() => {
    performance.mark("vm:list-painted");
    performance.measure("vm:first-render", "vm:sessions-reply", "vm:list-painted");
  }));
}

async function start() {
  measureRowHeight();
  bindList();
  bindToolbar();
  bindActivity();
  bindAsk();
  bindSessionView();
  bindFileView();
  bindKeys();
  document.getElementById("reindex").addEventListener("click", reindex);
  document.getElementById("quit").addEventListener("click", quitServer);
  window.addEventListener("popstate", showRoute);
  document.addEventListener("visibilitychange", reloadWhenStale);
  showRoute();
  await loadSessions();
  markFirstPaint();
}

start();
