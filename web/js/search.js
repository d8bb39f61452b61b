// Full-text search: the filter's words are also sent to the server's index
// (debounced) with every facet but sidechains (project, dates, live), so the
// server cuts its ranked answer after filtering; once that answer is in, the
// list shows those sessions in its order (or the newest first, as the order
// switch says), each with its best snippet and where it was found, and asks
// for the next page as the list is scrolled to its end. Until then, and for
// an empty filter, the instant filter over summaries stands.

const SEARCH_DELAY_MS = 150;
const SEARCH_PAGE = 100;
const SEARCH_AGAIN_MS = 1000;  // while a first index pass is still running
const ENTER_WAIT_MS = 3000;    // Enter in the filter waits this long at most for the ranked list
// A ranked list on screen is asked for again this often, so sessions the
// server indexes meanwhile join it; a list paged on past its first page is
// left as the user has it. The server indexes a new session about a second
// after its transcript appears, so its words show within a few seconds.
const SEARCH_REFRESH_MS = 2000;

const fullText = {
  asked: "",        // the key of the search last sent
  reply: null,      // { key, text, results, total, complete, partial, unwritable, byId, more, suggestion }
  version: 0,       // bumped by every reply, so that the list is made again
  timer: 0,
  request: 0,
  waiting: [],      // Enter's callbacks, run by the next reply
  // The last search sent: a new one stops it, and the server then stops
  // reading the index for it.
  controller: null,
};

// The list's own order for a query: relevance, unless the switch says newest.
function rankedByRelevance(filter = state.filter) {
  return Boolean(filter.q.trim()) && filter.order !== "newest";
}

// A local day as the first and last instants of it, in the index's UTC
// timestamps, so the server's cut agrees with the list's local days.
function dayStartIso(day) {
  return new Date(`${day}T00:00:00`).toISOString();
}

function dayEndIso(day) {
  const next = new Date(`${day}T00:00:00`);
  next.setDate(next.getDate() + 1);
  return new Date(next.getTime() - 1).toISOString();
}

function searchParams(filter) {
  const params = new URLSearchParams({ q: filter.q.trim(), limit: String(SEARCH_PAGE) });
  if (filter.project) params.set("project", filter.project);
  if (filter.from) params.set("from", dayStartIso(filter.from));
  if (filter.to) params.set("to", dayEndIso(filter.to));
  // "," names no session: nothing runs, or the live status is still coming.
  if (filter.live) params.set("ids", Object.keys(state.live).join(",") || ",");
  if (filter.order === "newest") params.set("order", "newest");
  return params;
}

function searchKey(filter) {
  return searchParams(filter).toString();
}

function settleWaiting() {
  for (const done of fullText.waiting.splice(0)) done();
}

async function runSearch(filter, key, offset = 0) {
  const request = offset ? fullText.request : ++fullText.request;
  const params = searchParams(filter);
  if (offset) params.set("offset", String(offset));
  fullText.controller?.abort();
  fullText.controller = new AbortController();
  let reply;
  try {
    reply = await getJson(`/api/search?${params}`, { signal: fullText.controller.signal });
  } catch (error) {
    if (request !== fullText.request) return;
    if (offset) fullText.reply.more = false;
    if (!serverIsDown()) notify(`Search failed: ${error.message}`, "err");
    settleWaiting();
    if (!offset) askAgainLater(filter, key, SEARCH_REFRESH_MS);
    return;
  }
  if (request !== fullText.request) return;
  const results = reply.results || [];
  if (offset) {
    const known = fullText.reply;
    for (const result of results) {
      if (!known.byId.has(result.id)) known.results.push(result);
      known.byId.set(result.id, result);
    }
    known.total = reply.total ?? known.total;
    known.more = false;
  } else if (sameAnswer(fullText.reply, key, reply)) {
    askAgainLater(filter, key, SEARCH_REFRESH_MS);
    return;  // a refresh that found nothing new leaves the list alone
  } else {
    fullText.reply = {
      key, text: JSON.stringify(reply), results, total: reply.total ?? results.length, complete: reply.complete !== false,
      partial: reply.partial === true, unwritable: reply.unwritable || "",
      byId: new Map(results.map((r) => [r.id, r])), more: false, suggestion: reply.suggestion || "",
    };
  }
  fullText.version++;
  if (state.view === "list") refreshListView();
  settleWaiting();
  if (results.some((r) => !state.byId.has(r.id))) loadNewSessions();
  // A search that ran out of time would only run out again.
  if (!offset && !fullText.reply.partial) {
    // An index that cannot be saved stays incomplete until the server's
    // retry works, seconds or minutes away.
    const settled = fullText.reply.complete || fullText.reply.unwritable;
    askAgainLater(filter, key, settled ? SEARCH_REFRESH_MS : SEARCH_AGAIN_MS);
  }
}

function sameAnswer(known, key, reply) {
  return Boolean(known) && known.key === key && known.complete && known.text === JSON.stringify(reply);
}

// Asks for the words `key` again after `ms`, while they are still the
// filter's: at once when the list is on screen and not paged on, else
// once it may be.
function askAgainLater(filter, key, ms) {
  clearTimeout(fullText.timer);
  fullText.timer = setTimeout(() => {
    fullText.timer = 0;
    if (fullText.asked !== key) return;
    const reply = fullText.reply;
    const wanted = !reply || reply.key !== key || !reply.complete || (state.view === "list"
      && document.visibilityState === "visible" && !serverIsDown() && reply.results.length <= SEARCH_PAGE);
    if (wanted) runSearch(filter, key);
    else askAgainLater(filter, key, SEARCH_REFRESH_MS);
  }, ms);
}

// The next page of the ranked list, once the list is scrolled to its end.
function loadMoreResults() {
  const reply = fullText.reply;
  if (!reply || reply.more || reply.key !== fullText.asked || reply.results.length >= reply.total) return;
  reply.more = true;
  runSearch(state.filter, reply.key, reply.results.length);
}

// Asks the server again for the words on screen: after it comes back from a
// stop, or once it has indexed new sessions.
function searchAgain() {
  if (!fullText.asked) return;
  clearTimeout(fullText.timer);
  runSearch(state.filter, fullText.asked);
}

// Resolves once the ranked list for the filter on screen is in (or after
// ENTER_WAIT_MS), so that Enter opens its first result.
function rankedListReady() {
  const filter = state.filter;
  if (!filter.q.trim() || (fullText.reply && fullText.reply.key === searchKey(filter))) return Promise.resolve();
  if (fullText.timer && fullText.asked === searchKey(filter)) {
    clearTimeout(fullText.timer);
    fullText.timer = 0;
    runSearch(filter, fullText.asked);
  }
  return new Promise((resolve) => {
    fullText.waiting.push(resolve);
    setTimeout(resolve, ENTER_WAIT_MS);
  });
}

// New sessions met in the results are asked for with the whole list, at
// most this often.
const NEW_SESSIONS_MS = 2000;
let newSessionsAt = 0;

function loadNewSessions() {
  if (Date.now() - newSessionsAt < NEW_SESSIONS_MS) return;
  newSessionsAt = Date.now();
  loadSessions();
}

// A result for a session the page has not loaded yet (written since) is
// shown from what the result tells until the list is loaded again.
const resultStubs = new Map();

function resultSession(result) {
  const s = state.byId.get(result.id);
  if (s) return s;
  let stub = resultStubs.get(result.id);
  if (!stub) {
    stub = prepareSession({
      id: result.id, cwd: result.cwd, ended: result.ended, nPrompts: result.nPrompts,
      title: result.title || "", firstPrompt: "", lastPrompt: "",
    }, new Map());
    resultStubs.set(result.id, stub);
  }
  return stub;
}

// The ranked sessions for the filter when the server's answer for its words
// is in; null while it is awaited or when there are no words.
function fullTextList(filter, key = searchKey(filter)) {
  if (!filter.q.trim()) {
    clearTimeout(fullText.timer);
    fullText.asked = "";
    fullText.reply = null;
    fullText.request++;
    settleWaiting();
    return null;
  }
  if (key !== fullText.asked) {
    fullText.asked = key;
    clearTimeout(fullText.timer);
    fullText.timer = setTimeout(() => {
      fullText.timer = 0;
      runSearch(filter, key);
    }, SEARCH_DELAY_MS);
  }
  const reply = fullText.reply;
  if (!reply || reply.key !== key) return null;
  const shown = [];
  for (const result of reply.results) {
    const s = resultSession(result);
    if (!s.sidechain || filter.side) shown.push(s);
  }
  // An index still being built that knows nothing yet leaves the instant filter.
  return shown.length || reply.complete ? shown : null;
}

// Whether the list shows the server's ranked list in its ranking order,
// which has no place for date headings.
function showsRankedList() {
  return rankedByRelevance() && Boolean(fullText.reply) && fullText.reply.key === searchKey(state.filter);
}

// "100 of 1,580 matches" while a ranked list is shown; null otherwise.
function matchesCount() {
  const reply = fullText.reply;
  if (!reply || reply.key !== searchKey(state.filter)) return null;
  const total = Math.max(reply.total, state.shown.length);
  const all = `${total.toLocaleString("en-US")} ${total === 1 ? "match" : "matches"}`;
  return state.shown.length === total ? all : `${state.shown.length.toLocaleString("en-US")} of ${all}`;
}

function fullTextHit(id) {
  const reply = fullText.reply;
  if (!reply || reply.key !== searchKey(state.filter)) return null;
  const result = reply.byId.get(id);
  return result && result.hits && result.hits.length ? result.hits[0] : null;
}

// "Did you mean …?" when the words found little and the index knows words
// spelt nearly so: one click searches those, the facets kept.
function renderSuggestion() {
  const box = document.getElementById("suggest");
  const reply = fullText.reply;
  const suggestion = reply && reply.key === searchKey(state.filter) ? reply.suggestion : "";
  box.hidden = !suggestion;
  if (!suggestion) return;
  const link = box.querySelector("a");
  link.textContent = suggestion;
  link.href = listHash({ ...state.filter, q: suggestion });
}

// Said beside the count: when the search ran out of time (the sessions it
// ranked by then are shown), while a first index pass is still running, and
// while the index cannot be saved.
function searchNote() {
  const reply = fullText.reply;
  if (!reply || reply.key !== searchKey(state.filter)) return "";
  if (reply.partial) return " · the search stopped early: try longer or fewer words";
  if (reply.unwritable) return " · the search index cannot be saved: new sessions may be missing";
  return reply.complete ? "" : " · still indexing";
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

// Where a search result opens: at its best hit's prompt in the session view
// and its entry in the conversation, with the words it matched marked.
function fullTextHash(id) {
  const hit = fullTextHit(id);
  if (!hit) return sessionHash(id);
  const snippet = String(hit.snippet ?? "");
  const words = new Set((hit.marks || []).map(([start, end]) => snippet.slice(start, end).toLowerCase()));
  return sessionHash(id, hit.prompt > 0 ? hit.prompt : 0, hit.entry ?? null, [...words].filter(Boolean));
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
