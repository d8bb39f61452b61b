// Asking for a half-remembered session in plain words. The answer can take
// minutes, so the page shows that it is working and lets the user cancel.

let askController = null;
let askTimer = 0;

function askShowWorking(working) {
  const byId = (id) => document.getElementById(id);
  byId("ask-working").hidden = !working;
  byId("ask-cancel").hidden = !working;
  byId("ask-submit").disabled = working;
  byId("ask-panel").setAttribute("aria-busy", String(working));
  clearInterval(askTimer);
  if (!working) return;
  const started = Date.now();
  byId("ask-elapsed").textContent = "Searching…";
  askTimer = setInterval(() => {
    byId("ask-elapsed").textContent = `Searching… ${Math.round((Date.now() - started) / 1000)} s`;
  }, 1000);
}

function confidenceText(value) {
  return typeof value === "number" ? `${Math.round(value * 100)}%` : escapeHtml(value ?? "");
}

function matchHtml(match, index) {
  const s = state.byId.get(match.id);
  const title = s ? s.title : match.id;
  const where = s ? `${escapeHtml(s.project)} · ${relativeTime(s.endedMs)}` : "";
  return `<li><button type="button" class="match" data-id="${escapeHtml(match.id)}">`
    + `<span class="conf" title="Confidence">${confidenceText(match.confidence)}</span>`
    + `<strong>${index + 1}. ${escapeHtml(title)}</strong> <span class="muted">${where}</span>`
    + `<div class="why">${escapeHtml(match.reason ?? "")}</div></button></li>`;
}

function renderAskReply(body) {
  const out = document.getElementById("ask-body");
  if (body.error !== undefined) {
    out.innerHTML = `<p class="error" role="alert">${escapeHtml(body.error)}</p>`;
    notify(`Ask failed: ${body.error}`, "err");
    return;
  }
  const matches = Array.isArray(body.matches) ? body.matches : [];
  if (matches.length) {
    out.innerHTML = `<ol class="matches">${matches.map(matchHtml).join("")}</ol>`;
    notify(`Ask: ${matches.length} ${matches.length === 1 ? "match" : "matches"}`);
  } else if (body.raw !== undefined) {
    out.innerHTML = `<p>The answer held no list of sessions. It began:</p><pre class="raw">${escapeHtml(body.raw)}</pre>`;
    notify("Ask: the answer held no list", "err");
  } else {
    out.innerHTML = `<p>No session matches the question.</p>`;
    notify("Ask: no session matches");
  }
}

async function submitAsk(event) {
  event.preventDefault();
  cancelAsk();
  const question = document.getElementById("ask-question").value;
  const controller = new AbortController();
  askController = controller;
  document.getElementById("ask-panel").hidden = false;
  document.getElementById("ask-body").innerHTML = "";
  askShowWorking(true);
  try {
    const { body } = await postJson("/api/ask", { question }, { signal: controller.signal });
    if (askController === controller) renderAskReply(body);
  } catch (error) {
    if (askController !== controller) return;
    const text = error.name === "AbortError" ? "Cancelled." : `Ask failed: ${error.message}`;
    document.getElementById("ask-body").innerHTML = `<p class="muted">${escapeHtml(text)}</p>`;
    notify(text, error.name === "AbortError" ? "ok" : "err");
  } finally {
    if (askController === controller) {
      askController = null;
      askShowWorking(false);
    }
  }
}

function cancelAsk() {
  if (askController) askController.abort();
}

function closeAsk() {
  cancelAsk();
  document.getElementById("ask-panel").hidden = true;
}

function bindAsk() {
  document.getElementById("ask-form").addEventListener("submit", submitAsk);
  document.getElementById("ask-cancel").addEventListener("click", cancelAsk);
  document.getElementById("ask-close").addEventListener("click", closeAsk);
  document.getElementById("ask-body").addEventListener("click", (event) => {
    const button = event.target.closest(".match");
    if (button) navigate(sessionHash(button.dataset.id));
  });
}
