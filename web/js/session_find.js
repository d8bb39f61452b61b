// The long lists of the session view, and finding words in it. A list
// shows its first LIST_HEAD items until asked for all. The one find box of
// the view finds the items that hold every word, in the lists and then in
// the conversation (whose matches the server gives, so entries not loaded
// count too); it moves from match to match, opening a list when a match lies
// beyond what it shows. Opened from a filtered list, the view starts with
// the filter's words found and the first match in sight.

const LIST_HEAD = 20;
const FIND_DELAY_MS = 150;
const FIND_LISTS = ["prompts", "written", "edited", "commits"];
const find = {
  query: "", re: null, hits: [], hitSet: new Set(), at: -1, whole: new Set(),
  entries: [],    // the conversation's matching entry numbers
  pending: null,  // the conversation's answer while it is awaited
};
let findTimer = 0;

function shownItems(list, items) {
  return find.whole.has(list) ? items : items.slice(0, LIST_HEAD);
}

function showAllHtml(list, total) {
  if (total <= LIST_HEAD || find.whole.has(list)) return "";
  return `<button type="button" class="show-all" data-act="all" data-list="${list}">Show all ${total}</button>`;
}

function findMarked(text) {
  return highlight(text, find.re);
}

function findHits(list, index) {
  return find.hitSet.has(`${list}-${index}`);
}

function findBarHtml() {
  return `<span class="find" role="search" aria-label="Find in this session"><input id="find" type="search" placeholder="Find in this session — f"`
    + ` aria-label="Find in this session" autocomplete="off" spellcheck="false" value="${escapeHtml(find.query)}">`
    + `<span id="find-count" class="muted" aria-live="polite">${findCountText()}</span>`
    + `<button type="button" data-act="find-prev" aria-label="Previous match">↑</button>`
    + `<button type="button" data-act="find-next" aria-label="Next match">↓</button></span>`;
}

function findTotal() {
  return find.hits.length + find.entries.length;
}

function findCountText() {
  if (!find.re) return "";
  const n = findTotal();
  const more = find.pending ? "…" : "";
  if (!n) return find.pending ? "searching…" : "no match";
  return find.at < 0 ? `${n.toLocaleString()}${more} ${n === 1 ? "match" : "matches"}` : `${(find.at + 1).toLocaleString()} of ${n.toLocaleString()}${more}`;
}

function showFindCount() {
  const count = document.getElementById("find-count");
  if (count) count.textContent = findCountText();
}

// The texts of each list in which words are found, in the view's order.
function findTexts(d) {
  return {
    prompts: (d.prompts || []).map((p) => String(p.text ?? "")),
    written: Object.keys(d.written || {}),
    edited: Object.keys(d.edited || {}),
    commits: (d.commits || []).map(String),
  };
}

// A new session starts with every list cut short.
function startFind(query) {
  find.whole = new Set();
  return setFindQuery(query);
}

// Finds `query` in the lists at once; the conversation's matches come
// later (the returned promise).
function setFindQuery(query) {
  find.query = query;
  const words = filterWords(query);
  find.re = wordsRegExp(words);
  find.hits = [];
  find.hitSet = new Set();
  find.at = -1;
  find.entries = [];
  find.pending = null;
  const d = state.current;
  if (!find.re || !d) return Promise.resolve();
  const texts = findTexts(d);
  for (const list of FIND_LISTS) {
    texts[list].forEach((text, index) => {
      const lower = text.toLowerCase();
      if (words.every((word) => lower.includes(word))) {
        find.hits.push({ list, index });
        find.hitSet.add(`${list}-${index}`);
      }
    });
  }
  const pending = findInConversation(d.id, words.join(" ")).then((entries) => {
    if (find.pending !== pending) return;
    find.entries = entries;
    find.pending = null;
    showFindCount();
  });
  find.pending = pending;
  return pending;
}

function renderPart(list) {
  const section = document.querySelector(`#view-session [data-list="${list}"]`);
  if (section) section.outerHTML = sessionPartHtml(state.current, list);
}

function showWholeList(list) {
  find.whole.add(list);
  renderPart(list);
}

// Opens `list` whole when its item `index` lies beyond the first LIST_HEAD.
function showItem(list, index) {
  if (index >= LIST_HEAD && !find.whole.has(list)) showWholeList(list);
}

// Shows match `at` of the lists' and then the conversation's, round from
// either end.
function goToHit(at) {
  const total = findTotal();
  if (!total) return;
  find.at = (at + total) % total;
  const view = document.getElementById("view-session");
  for (const old of view.querySelectorAll(".find-current")) old.classList.remove("find-current");
  showFindCount();
  if (find.at >= find.hits.length) {
    showConversationMatch(find.entries[find.at - find.hits.length], filterWords(find.query));
    return;
  }
  const { list, index } = find.hits[find.at];
  showItem(list, index);
  const item = view.querySelector(`[data-item="${list}-${index}"]`);
  if (item) {
    item.classList.add("find-current");
    item.scrollIntoView({ block: "center" });
  }
}

// The first match once the lists are searched; when they hold none, the
// first of the conversation's once it answers (`searched`, when given),
// unless the reader moved meanwhile.
function jumpToFirstHit(searched) {
  if (find.hits.length) {
    goToHit(0);
    return;
  }
  const query = find.query;
  searched?.then(() => {
    if (find.query === query && find.at < 0) goToHit(0);
  });
}

function onFindInput(event) {
  clearTimeout(findTimer);
  const query = event.target.value;
  findTimer = setTimeout(() => {
    const searched = setFindQuery(query);
    for (const list of FIND_LISTS) renderPart(list);
    showFindCount();
    jumpToFirstHit(searched);
  }, FIND_DELAY_MS);
}

function bindFind(view) {
  view.addEventListener("input", (event) => {
    if (event.target.id === "find") onFindInput(event);
  });
  view.addEventListener("keydown", (event) => {
    if (event.target.id !== "find" || event.key !== "Enter") return;
    event.preventDefault();
    goToHit(find.at + (event.shiftKey ? -1 : 1));
  });
  view.addEventListener("click", (event) => {
    const act = event.target.closest("button")?.dataset.act;
    if (act === "find-next") goToHit(find.at + 1);
    else if (act === "find-prev") goToHit(find.at - 1);
  });
}
