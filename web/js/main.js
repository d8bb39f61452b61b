// Start-up and the switch between the three views.

// A tab that comes back after a while lists what the server's refresher
// has indexed meanwhile.
const STALE_MS = 30_000;
let loadedAt = 0;

function reloadWhenStale() {
  if (!serverIsDown() && document.visibilityState === "visible" && Date.now() - loadedAt > STALE_MS) loadSessions();
}

// The summaries come without the live status, which waits on the listing
// of running sessions (seconds with the real tool): the list is painted
// first, and the badges fill in when the live status comes. On the first
// load a screenful of the newest sessions comes first (the page's head asks
// for them as it is read), and the whole list is asked for once that is
// painted, so its reading and parsing never hold up the first screen.

async function loadSessions() {
  loadedAt = Date.now();
  if (!state.version) await loadFirstRows();
  let reply;
  try {
    reply = await getJson("/api/summaries", { mark: "vm:sessions-reply" });
  } catch (error) {
    notify(`Could not load the sessions: ${error.message}`, "err");
    return;
  }
  showSessions(reply);
  markPainted("vm:all-painted").then(() => {
    performance.measure("vm:first-render", "vm:sessions-reply", "vm:all-painted");
    whenIdle(loadLibraries);
  });
  loadLive();
  loadSessionCosts();
  checkCache();
}

async function loadFirstRows() {
  let reply;
  try {
    reply = await getJson(document.getElementById("first-rows").getAttribute("href"));
  } catch {
    return;  // the whole list's request says what went wrong
  }
  showSessions(reply);
  // A tab in the background paints nothing until it is shown; the whole
  // list comes meanwhile.
  await Promise.race([markPainted("vm:list-painted"), new Promise((resolve) => setTimeout(resolve, 250))]);
}

function showSessions(reply) {
  setSessions(reply);
  showProgress(reply.progress);
  if (state.view === "list") refreshKeepingPlace();
  else if (state.view === "session") showSessionTitle();
  if (isIndexing(reply.progress)) watchProgress();
}

// Sets `name` once the page has painted what it holds now; bench/browser
// reads the marks.
function markPainted(name) {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => {
    performance.mark(name);
    resolve();
  })));
}

let liveRequest = 0;

async function loadLive() {
  const request = ++liveRequest;
  let reply;
  try {
    reply = await getJson("/api/live");
  } catch {
    return;  // the badges stay as they were; a stopped server is said elsewhere
  }
  if (request !== liveRequest) return;
  setLive(reply.live);
  if (state.view === "list") refreshListView();
  else if (state.view === "session") showSessionLive();
}

function showRoute() {
  const route = parseRoute();
  const previous = state.view;
  setView(route.view);
  for (const name of ["list", "session", "file", "usage"]) {
    document.getElementById(`view-${name}`).hidden = name !== route.view;
  }
  if (route.view === "list") {
    document.title = "Vellumark";
    replaceFilter(route.filter);
    refreshListView();
    if (previous !== "list") {
      scrollToSelected();
      renderVisibleRows();
      document.getElementById("list").focus();
    }
  } else if (route.view === "session") {
    showSession(route.id, route.prompt, route.entry, previous !== "session", route.marks);
  } else if (route.view === "usage") {
    showUsage(route.options);
  } else {
    showFile(route.path, route.from);
  }
}

async function start() {
  measureRowHeights();
  bindList();
  bindToolbar();
  bindActivity();
  bindAsk();
  bindSessionView();
  bindFileView();
  bindUsage();
  bindKeys();
  document.getElementById("reindex").addEventListener("click", reindex);
  bindQuit();
  bindHelp();
  window.addEventListener("popstate", showRoute);
  document.addEventListener("visibilitychange", reloadWhenStale);
  showRoute();
  loadSessions();
}

start();
