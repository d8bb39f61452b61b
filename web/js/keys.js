// Keyboard: "/" filters, up/down or j/k move, Enter opens, Escape goes back,
// r resumes.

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
  else if (key === "Enter" && (!typing || inFilter)) openSelected();
  else if (key === "r" && !typing) {
    const s = selectedSession();
    if (s) resumeSession(s);
  } else return false;
  return true;
}

function onKeyDown(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.defaultPrevented) return;
  const typing = isTyping(event.target);
  if (event.key === "Escape") {
    if (typing) event.target.blur();
    if (state.view !== "list") goBack();
    else if (!typing) document.getElementById("list").focus();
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
