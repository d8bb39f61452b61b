// The session list in memory: the summaries from the server with what the
// list needs precomputed, and the filter over them.

const state = {
  all: [],            // summaries, newest `ended` first
  byId: new Map(),
  live: {},
  version: 0,         // bumped by every load, so that a filter is reapplied
  filter: { ...EMPTY_FILTER },
  filterKey: "",
  words: [],
  markRe: null,
  narrowKey: "",      // the filter but its words, when `shown` was made
  shown: [],          // the filtered list on screen
  selected: 0,
  view: "list",
  current: null,      // the digest of the session view
};

function prepareSession(summary) {
  summary.endedMs = parseTime(summary.ended);
  summary.startedMs = parseTime(summary.started);
  summary.day = dayKey(summary.endedMs);
  summary.project = projectLabel(summary.cwd);
  summary.hay = [summary.title, summary.firstPrompt, summary.lastPrompt, summary.cwd, summary.gitBranch]
    .filter(Boolean).join("\n").toLowerCase();
  return summary;
}

// Timestamps compare as text, newest first; sessions without `ended` last.
function byEndedDescending(a, b) {
  const x = a.ended || "";
  const y = b.ended || "";
  return x < y ? 1 : x > y ? -1 : 0;
}

function setSessions(reply) {
  const all = (reply.sessions || []).map(prepareSession);
  all.sort(byEndedDescending);
  state.all = all;
  state.byId = new Map(all.map((s) => [s.id, s]));
  state.live = reply.live || {};
  state.version++;
}

function filterWords(q) {
  return q.toLowerCase().split(/\s+/).filter(Boolean);
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

function matchesFilter(s, filter, words) {
  if (s.sidechain && !filter.side) return false;
  if (filter.project && s.cwd !== filter.project) return false;
  if (filter.live && !state.live[s.id]) return false;
  if (filter.from && !(s.day >= filter.from)) return false;
  if (filter.to && !(s.day && s.day <= filter.to)) return false;
  for (const word of words) {
    if (!s.hay.includes(word)) return false;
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

// Returns true when the list changed. A new filter selects its first match;
// a reload of the same filter keeps the selected session when it is still
// shown.
function applyFilter() {
  const filterJson = JSON.stringify(state.filter);
  const key = `${state.version}\n${filterJson}`;
  if (key === state.filterKey) return false;
  const keepId = state.filterKey.endsWith(`\n${filterJson}`) ? state.shown[state.selected]?.id : undefined;
  state.filterKey = key;
  const filter = state.filter;
  const words = filterWords(filter.q);
  const base = narrows(words) ? state.shown : state.all;
  state.shown = base.filter((s) => matchesFilter(s, filter, words));
  state.words = words;
  state.markRe = words.length
    ? new RegExp(words.map(escapeRegExp).sort((a, b) => b.length - a.length).join("|"), "gi")
    : null;
  state.narrowKey = restKey();
  const kept = keepId === undefined ? -1 : state.shown.findIndex((s) => s.id === keepId);
  state.selected = Math.max(0, kept);
  return true;
}

// Escaped HTML of a text with the filter's words marked.
function highlight(text) {
  const value = String(text ?? "");
  const re = state.markRe;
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
