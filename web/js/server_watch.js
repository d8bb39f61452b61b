// A server that stops answering (quit, killed, a crash) is said once, with
// the command that starts it again. The page then asks every few seconds and
// carries on by itself as soon as a server answers.

const SERVER_POLL_MS = 2000;
let serverPoll = 0;

function serverIsDown() {
  return !document.getElementById("stopped").hidden;
}

function serverStopped() {
  if (serverIsDown()) return;
  stopWatchingProgress();
  document.getElementById("stopped").hidden = false;
  document.getElementById("stopped-box").focus();
  serverPoll = setInterval(pollServer, SERVER_POLL_MS);
}

async function pollServer() {
  try {
    const response = await fetch("/api/status");
    if (!response.ok) return;
  } catch {
    return;
  }
  clearInterval(serverPoll);
  serverPoll = 0;
  document.getElementById("stopped").hidden = true;
  notify("The server answers again");
  await loadSessions();
  searchAgain();
  if (state.view !== "list") showRoute();
}
