// Actions on the desktop and on the server. Each reports its outcome.

function resumeSession(session, fork = false) {
  return runCommand(fork ? "Fork" : "Resume", "/api/resume",
    { id: session.id, cwd: session.cwd || null, fork },
    fork ? "Forked in a new terminal window" : "Resumed in a new terminal window");
}

function openPath(path) {
  return runCommand("Open", "/api/open", { path }, `Opened ${baseName(path)}`);
}

function revealPath(path) {
  return runCommand("Reveal", "/api/reveal", { path }, `Revealed ${baseName(path)}`);
}

function copyWithTextarea(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  return copied;
}

async function copyText(text, doneText) {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    copied = copyWithTextarea(text);
  }
  if (copied) notify(`${doneText}: ${text}`);
  else notify(`Could not copy; select it by hand: ${text}`, "err");
}

function copyResumeCommand(session) {
  return copyText(resumeCommand(session), "Copied");
}

async function reindex() {
  const reply = await runCommand("Reindex", "/api/reindex", {}, "Reindex started");
  if (reply && reply.body && reply.body.ok) watchProgress();
}

async function quitServer() {
  const reply = await runCommand("Quit", "/api/quit", {}, "The server has stopped");
  if (reply && reply.body && reply.body.ok) serverStopped();
}
