// The session list in memory: the summaries from the server with what the
// list needs precomputed, and the filter over them.
//
// This file owns `state`: the other files read it, and change it only
// through the named changes below (setSessions, setLive, applyFilter,
// moveSelection, setView, replaceFilter, mergeFilter, setProgress,
// setCurrentSession, refilter), so that every way a field can change is
// found here.

const state = {
  all: [],            // summaries, newest `ended` first
  byId: new Map(),
  live: {},
  liveKnown: false,   // whether `live` has come since the page was loaded
  total: 0,           // sessions on the server; more than `all` holds while
                      // only the newest have come
  projectsDir: "",    // where the server reads the transcripts
  progress: null,     // the indexing progress, as last heard
  version: 0,         // bumped by every load, so that a filter is reapplied
  filter: { ...EMPTY_FILTER },
  filterKey: "",
  words: [],
  markRe: null,
  narrowKey: "",      // the filter but its words, when `shown` was made
  shown: [],          // the filtered list on screen
  selected: 0,
  userMoved: false,   // the user moved the selection since the filter last changed
  view: "list",
  current: null,      // the digest of the session view
};

// Only what the first screen needs is computed at once; the day and the
// text to search are made when first asked for, or ahead of time when the
// page is idle (warmSessions). Every field is added here, in one order, so
// that all sessions share one object shape and the filter's loop stays fast.
function prepareSession(summary, labels) {
  summary.endedMs = parseTime(summary.ended);
  summary.startedMs = parseTime(summary.started);
  let label = labels.get(summary.cwd);
  if (label === undefined) labels.set(summary.cwd, label = projectLabel(summary.cwd));
  summary.project = label;
  summary.day = null;
  summary.hay = null;
  summary.statsHtml = null;
  summary.exactHtml = null;
  return summary;
}

function dayOf(s) {
  return s.day ??= dayKey(s.endedMs);
}

function hayOf(s) {
  return s.hay ??= [s.title, s.firstPrompt, s.lastPrompt, s.cwd, s.gitBranch]
    .filter(Boolean).join("\n").toLowerCase();
}

function warmSessions() {
  for (const s of state.all) {
    dayOf(s);
    hayOf(s);
  }
}

// Timestamps compare as text, newest first; sessions without `ended` last.
function byEndedDescending(a, b) {
  const x = a.ended || "";
  const y = b.ended || "";
  return x < y ? 1 : x > y ? -1 : 0;
}

function setSessions(reply) {
  const labels = new Map();
  const all = (reply.sessions || []).map((summary) => prepareSession(summary, labels));
  all.sort(byEndedDescending);
  state.all = all;
  state.total = reply.total ?? all.length;
  state.byId = new Map(all.map((s) => [s.id, s]));
  if (reply.live) setLive(reply.live);
  state.projectsDir = reply.projectsDir || state.projectsDir;
  state.progress = reply.progress || null;
  state.version++;
  recentResults.clear();
}

function setLive(live) {
  state.live = live || {};
  state.liveKnown = true;
  state.version++;
  recentResults.clear();
}

// The user moved the selection (keys, a click): a list that comes in
// later keeps it on the session chosen rather than on its first row.
function moveSelection(index) {
  state.userMoved = true;
  state.selected = Math.min(state.shown.length - 1, Math.max(0, index));
}

function setView(view) {
  state.view = view;
}

// The filter as the address gives it, whole.
function replaceFilter(filter) {
  state.filter = filter;
}

// Some fields of the filter, as the toolbar changes them.
function mergeFilter(changes) {
  state.filter = { ...state.filter, ...changes };
}

function setProgress(progress) {
  state.progress = progress || null;
}

// The digest the session view shows, or null while another loads.
function setCurrentSession(digest) {
  state.current = digest;
}

// Makes the next applyFilter run again though the filter is the same: for
// what the filter's key does not hold (the costs that order the list).
function refilter() {
  state.filterKey = "";
}

function filterWords(q) {
  return q.toLowerCase().split(/\s+/).filter(Boolean);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Any of the words, the longest first so that a word inside another is
// not marked alone; null for none.
function wordsRegExp(words) {
  return words.length
    ? new RegExp(words.map(escapeRegExp).sort((a, b) => b.length - a.length).join("|"), "gi")
    : null;
}

function matchesFilter(s, filter, words) {
  if (s.sidechain && !filter.side) return false;
  if (filter.project && s.cwd !== filter.project) return false;
  if (filter.live && !state.live[s.id]) return false;
  if (filter.from && !(dayOf(s) >= filter.from)) return false;
  if (filter.to && !(dayOf(s) && dayOf(s) <= filter.to)) return false;
  if (words.length) {
    const hay = hayOf(s);
    for (const word of words) {
      if (!hay.includes(word)) return false;
    }
  }
  return true;
}

// Typing on narrows the list: when only the words changed and each earlier
// word lies inside one of the new words, the new matches are among the
// sessions shown now, so only those need testing.
function restKey() {
  return `${state.version}\n${JSON.stringify({ ...state.filter, q: "" })}`;
}

function narrows(words) {
  return state.narrowKey === restKey() && state.words.every((old) => words.some((word) => word.includes(old)));
}

// The lists of the last filters, so that deleting what was just typed
// costs nothing. Emptied by every load.
const RECENT_RESULTS = 32;
const recentResults = new Map();

function rememberResult(key, list) {
  recentResults.delete(key);
  recentResults.set(key, list);
  if (recentResults.size > RECENT_RESULTS) recentResults.delete(recentResults.keys().next().value);
}

// Returns true when the list changed. A new filter selects its first match;
// a reload of the same filter (or its ranked list coming in) selects the
// first again, unless the user has moved the selection: then it stays on
// that session while it is still shown.
function applyFilter() {
  const filterJson = JSON.stringify(state.filter);
  const key = `${state.version}.${fullText.version}\n${filterJson}`;
  if (key === state.filterKey) return false;
  const sameFilter = state.filterKey.endsWith(`\n${filterJson}`);
  if (!sameFilter) state.userMoved = false;
  const keepId = sameFilter && state.userMoved ? state.shown[state.selected]?.id : undefined;
  state.filterKey = key;
  const filter = state.filter;
  const words = filterWords(filter.q);
  state.shown = fullTextList(filter) || recentResults.get(key)
    || (narrows(words) ? state.shown : state.all).filter((s) => matchesFilter(s, filter, words));
  if (filter.sort === "cost") state.shown = state.shown.slice().sort(byCostDescending);
  rememberResult(key, state.shown);
  state.words = words;
  state.markRe = wordsRegExp(words);
  state.narrowKey = restKey();
  const kept = keepId === undefined ? -1 : state.shown.findIndex((s) => s.id === keepId);
  state.selected = Math.max(0, kept);
  return true;
}

// Escaped HTML of a text with the filter's words (or those of `re`) marked.
function highlight(text, re = state.markRe) {
  const value = String(text ?? "");
  if (!re) return escapeHtml(value);
  let html = "";
  let last = 0;
  re.lastIndex = 0;
  for (let m = re.exec(value); m; m = re.exec(value)) {
    html += `${escapeHtml(value.slice(last, m.index))}<mark>${escapeHtml(m[0])}</mark>`;
    last = m.index + m[0].length;
  }
  return html + escapeHtml(value.slice(last));
}

function liveBadge(entry) {
  if (!entry) return "";
  const status = entry.status ?? "live";
  const kind = entry.kind;
  const quiet = /idle|wait|stopped|done/i.test(String(status));
  const busy = /busy|run|work|think/i.test(String(status));
  const cls = quiet ? "plain" : busy ? "busy" : "";
  const label = kind ? `${status} · ${kind}` : String(status);
  const title = entry.name ? ` title="${escapeHtml(entry.name)}"` : "";
  return `<span class="badge ${cls}"${title}>${escapeHtml(label)}</span>`;
}
