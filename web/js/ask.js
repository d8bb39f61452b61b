// Asking for a half-remembered session in plain words. The answer can take
// minutes, so the page shows that it is working and lets the user cancel
// (the server then ends the search). The outcome is shown in the answer
// panel only, once.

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
    return;
  }
  const matches = Array.isArray(body.matches) ? body.matches : [];
  if (matches.length) {
    out.innerHTML = `<ol class="matches">${matches.map(matchHtml).join("")}</ol>`;
  } else if (body.raw !== undefined) {
    out.innerHTML = `<p>The answer held no list of sessions. It began:</p><pre class="raw">${escapeHtml(body.raw)}</pre>`;
  } else {
    out.innerHTML = `<p>No session matches the question.</p>`;
  }
}

async function submitAsk(event) {
  event.preventDefault();
  const input = document.getElementById("ask-question");
  const question = input.value;
  if (!question.trim()) {
    input.setCustomValidity("Type a question first: what you remember of the session.");
    input.reportValidity();
    return;
  }
  cancelAsk();
  if (state.view !== "list") navigate(listHash(state.filter));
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
    const cancelled = error.name === "AbortError";
    const text = cancelled ? "Cancelled; the search has been stopped." : `Ask failed: ${error.message}`;
    document.getElementById("ask-body").innerHTML = `<p class="${cancelled ? "muted" : "error"}">${escapeHtml(text)}</p>`;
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
  document.getElementById("ask-question").addEventListener("input", (e) => e.target.setCustomValidity(""));
  document.getElementById("ask-cancel").addEventListener("click", cancelAsk);
  document.getElementById("ask-close").addEventListener("click", closeAsk);
  document.getElementById("ask-body").addEventListener("click", (event) => {
    const button = event.target.closest(".match");
    if (button) navigate(sessionHash(button.dataset.id));
  });
}
