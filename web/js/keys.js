// Keyboard: "/" filters, "a" asks, up/down or j/k move, Enter opens, Escape
// leaves the filter or goes back, r resumes, f finds in a session, "?" lists
// the keys (dialogs.js).

function isTyping(target) {
  return target instanceof HTMLElement
    && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName));
}

// Enter on a focused button, link or other control keeps its own meaning.
function isControl(target) {
  return target instanceof Element && target.id !== "list" && target.id !== "filter"
    && Boolean(target.closest("button, a[href], summary, input, select, textarea, iframe, [contenteditable]"));
}

function onListKey(event, typing) {
  const key = event.key;
  const inFilter = event.target.id === "filter";
  if (key === "ArrowDown" || (!typing && key === "j")) selectRow(state.selected + 1);
  else if (key === "ArrowUp" || (!typing && key === "k")) selectRow(state.selected - 1);
  else if (key === "PageDown" && !typing) selectRow(state.selected + 10);
  else if (key === "PageUp" && !typing) selectRow(state.selected - 10);
  else if (key === "Enter" && inFilter) {
    // The words just typed may still be on their way to the index: the
    // first ranked result is the one meant.
    rankedListReady().then(() => { if (state.view === "list") openSelected(); });
  } else if (key === "Enter" && !typing) openSelected();
  else if (key === "r" && !typing) {
    const s = selectedSession();
    if (s) resumeSession(s);
  } else return false;
  return true;
}

function onEscape(event, typing) {
  const id = event.target.id;
  // A search field would empty itself on Escape; the filter keeps its words
  // and hands the keys to the list at once.
  if (id === "filter" || id === "find") event.preventDefault();
  if (id === "find") {
    event.target.blur();
    return;
  }
  if (typing) event.target.blur();
  if (state.view !== "list") goBack();
  else document.getElementById("list").focus();
}

function onKeyDown(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
  // An open dialog (or the stopped-server overlay) has the keys to itself.
  if (event.target instanceof Element && event.target.closest("dialog")) return;
  if (serverIsDown()) return;
  const typing = isTyping(event.target);
  if (event.key === "Escape") {
    onEscape(event, typing);
    return;
  }
  if (!typing && event.key === "?") {
    event.preventDefault();
    showHelp();
    return;
  }
  if (!typing && event.key === "a") {
    event.preventDefault();
    document.getElementById("ask-question").focus();
    return;
  }
  if (!typing && event.key === "f" && state.view === "session") {
    event.preventDefault();
    document.getElementById("find")?.focus();
    return;
  }
  if (event.key === "/" && !typing) {
    event.preventDefault();
    if (state.view !== "list") navigate(listHash(state.filter));
    document.getElementById("filter").focus();
    return;
  }
  if (event.key === "Enter" && isControl(event.target)) return;
  if (state.view === "list") {
    if (onListKey(event, typing)) event.preventDefault();
  } else if (state.view === "session" && event.key === "r" && !typing && state.current) {
    event.preventDefault();
    resumeSession(state.current);
  }
}

function bindKeys() {
  document.addEventListener("keydown", onKeyDown);
}
