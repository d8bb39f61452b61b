// Short notices that report the outcome of every action.

const NOTICE_MS = 6000;

function notify(text, kind = "ok") {
  const box = document.getElementById("notices");
  const note = document.createElement("div");
  note.className = `notice ${kind}`;
  note.textContent = text;
  box.append(note);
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
