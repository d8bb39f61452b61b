// Actions on the desktop and on the server. Each reports its outcome.

// What the server makes the resume command line from.
function resumeRequest(session, fork) {
  return { id: session.id, cwd: session.cwd || null, fork };
}

function resumeSession(session, fork = false) {
  return runCommand(fork ? "Fork" : "Resume", "/api/resume", resumeRequest(session, fork),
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

// True when `text` is on the clipboard.
async function writeClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return copyWithTextarea(text);
  }
}

async function copyText(text, doneText) {
  const copied = await writeClipboard(text);
  if (copied) notify(`${doneText}: ${text}`);
  else notify(`Could not copy; select it by hand: ${text}`, "err");
}

// The line is the server's, so it is the one Resume runs.
async function copyResumeCommand(session) {
  let command;
  try {
    ({ command } = (await postJson("/api/resume-command", resumeRequest(session, false))).body);
  } catch (error) {
    notify(`Could not make the resume command: ${error.message}`, "err");
    return;
  }
  await copyText(command, "Copied");
}

async function reindex() {
  const reply = await runCommand("Reindex", "/api/reindex", {}, "Reindex started");
  if (reply && reply.body && reply.body.ok) watchProgress();
}

async function quitServer() {
  const reply = await runCommand("Quit", "/api/quit", {}, "The server has stopped");
  if (reply && reply.body && reply.body.ok) serverStopped();
}
