// Short notices that report the outcome of every action. Each says its
// text once (a repeat replaces the one shown), can be closed, and goes by
// itself; only the latest few are kept. While the server is down the
// overlay says why everything fails, so failures are not repeated here.

const NOTICE_MS = 6000;
const NOTICES_KEPT = 3;

function notify(text, kind = "ok") {
  if (kind === "err" && serverIsDown()) return;
  const box = document.getElementById("notices");
  for (const old of [...box.children]) {
    if (old.dataset.text === text) old.remove();
  }
  const note = document.createElement("div");
  note.className = `notice ${kind}`;
  note.dataset.text = text;
  const words = document.createElement("span");
  words.textContent = text;
  const close = document.createElement("button");
  close.type = "button";
  close.className = "notice-close";
  close.setAttribute("aria-label", "Dismiss");
  close.textContent = "×";
  close.addEventListener("click", () => note.remove());
  note.append(words, close);
  box.append(note);
  while (box.children.length > NOTICES_KEPT) box.firstElementChild.remove();
  setTimeout(() => note.remove(), kind === "err" ? NOTICE_MS * 2 : NOTICE_MS);
}

// Shows a command reply ({"ok": ..., "err": ...}) as a notice.
function notifyCommand(what, reply, doneText) {
  const body = reply.body || {};
  if (reply.status !== 200 || body.error !== undefined) {
    notify(`${what} failed: ${body.error ?? `status ${reply.status}`}`, "err");
  } else if (body.ok) {
    notify(body.err ? `${doneText} (${body.err})` : doneText);
  } else {
    notify(`${what} failed${body.err ? `: ${body.err}` : ""}`, "err");
  }
}

async function runCommand(what, url, payload, doneText) {
  try {
    const reply = await postJson(url, payload);
    notifyCommand(what, reply, doneText);
    return reply;
  } catch (error) {
    notify(`${what} failed: ${error.message}`, "err");
    return null;
  }
}
