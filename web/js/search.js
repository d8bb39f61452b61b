// Full-text search: the filter's words are also sent to the server's index
// (debounced), and once its ranked answer is in, the list shows those
// sessions in its order, each with its best snippet and where it was found.
// Until then, and for an empty filter, the instant filter over summaries
// stands. Project, date, live and sidechain facets apply to the ranked list
// as to any other.

const SEARCH_DELAY_MS = 150;
const SEARCH_LIMIT = 100;
const SEARCH_AGAIN_MS = 1000;  // while a first index pass is still running

const fullText = {
  asked: "",        // the query and project last sent
  reply: null,      // { key, results, complete, byId }
  version: 0,       // bumped by every reply, so that the list is made again
  timer: 0,
  request: 0,
};

function searchKey(filter) {
  return `${filter.q.trim()}\n${filter.project}`;
}

async function runSearch(filter, key) {
  const request = ++fullText.request;
  const params = new URLSearchParams({ q: filter.q.trim(), limit: String(SEARCH_LIMIT) });
  if (filter.project) params.set("project", filter.project);
  let reply;
  try {
    reply = await getJson(`/api/search?${params}`);
  } catch (error) {
    if (request === fullText.request) notify(`Search failed: ${error.message}`, "err");
    return;
  }
  if (request !== fullText.request) return;
  const results = reply.results || [];
  fullText.reply = { key, results, complete: reply.complete !== false, byId: new Map(results.map((r) => [r.id, r])) };
  fullText.version++;
  if (state.view === "list") refreshListView();
  if (!fullText.reply.complete) {
    fullText.timer = setTimeout(() => { if (fullText.asked === key) runSearch(filter, key); }, SEARCH_AGAIN_MS);
  }
}

// The ranked sessions for the filter when the server's answer for its words
// is in; null while it is awaited or when there are no words.
function fullTextList(filter, key = searchKey(filter)) {
  if (!filter.q.trim()) {
    clearTimeout(fullText.timer);
    fullText.asked = "";
    fullText.reply = null;
    fullText.request++;
    return null;
  }
  if (key !== fullText.asked) {
    fullText.asked = key;
    clearTimeout(fullText.timer);
    fullText.timer = setTimeout(() => runSearch(filter, key), SEARCH_DELAY_MS);
  }
  const reply = fullText.reply;
  if (!reply || reply.key !== key) return null;
  const shown = [];
  for (const result of reply.results) {
    const s = state.byId.get(result.id);
    if (s && matchesFilter(s, filter, [])) shown.push(s);
  }
  // An index still being built that knows nothing yet leaves the instant filter.
  return shown.length || reply.complete ? shown : null;
}

function fullTextHit(id) {
  const reply = fullText.reply;
  if (!reply || reply.key !== searchKey(state.filter)) return null;
  const result = reply.byId.get(id);
  return result && result.hits && result.hits.length ? result.hits[0] : null;
}

// Said beside the count while a first index pass is still running.
function searchNote() {
  const reply = fullText.reply;
  return reply && !reply.complete && reply.key === searchKey(state.filter) ? " · still indexing" : "";
}

function whereLabel(hit, s) {
  if (hit.where === "prompt") return `prompt ${hit.prompt} of ${s.nPrompts || hit.prompt}`;
  if (hit.where === "reply" && hit.prompt) return `reply to prompt ${hit.prompt}`;
  return hit.where;
}

// The snippet with its matched ranges marked; the ranges count UTF-16 code
// units, as JavaScript strings do, and every piece of text is escaped.
function markedSnippet(hit) {
  const text = String(hit.snippet ?? "");
  let html = "";
  let last = 0;
  for (const [start, end] of hit.marks || []) {
    if (start < last || end <= start) continue;
    html += `${escapeHtml(text.slice(last, start))}<mark>${escapeHtml(text.slice(start, end))}</mark>`;
    last = end;
  }
  return html + escapeHtml(text.slice(last));
}

function promptLineHtml(s) {
  const hit = fullTextHit(s.id);
  if (!hit) return `<div class="prompt" dir="auto">${highlight(firstLine(s.firstPrompt))}</div>`;
  return `<div class="prompt hit" dir="auto"><span class="where">${escapeHtml(whereLabel(hit, s))}</span> ${markedSnippet(hit)}</div>`;
}

// The prompt a search result opens at: its best hit's, when it has one.
function fullTextPrompt(id) {
  const hit = fullTextHit(id);
  return hit && hit.prompt > 0 ? hit.prompt : 0;
}

// Marks the n-th prompt of a session view and brings it into sight.
function markPrompt(view, n) {
  showItem("prompts", n - 1);
  const item = view.querySelectorAll("ol.prompts > li")[n - 1];
  if (!item) return;
  item.classList.add("found");
  item.setAttribute("aria-current", "true");
  item.scrollIntoView({ block: "center" });
}
