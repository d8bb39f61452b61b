// Addresses of the views. The list's filter lives in the address, so back,
// forward and reload keep it:
//   #/?q=words&project=/full/cwd&live=1&side=1&from=2025-01-01&to=2025-01-31&order=newest
//   #/session/<id>[?prompt=<n>][&entry=<e>][&mark=<word>...]
//       (n: the prompt a search hit opens at; e: the conversation's entry it
//       opens at, with the hit's words marked)
//   #/file?path=/some/file&from=<id of the session that wrote it>
//   #/usage?…                    (usage.js)

const EMPTY_FILTER = Object.freeze({ q: "", project: "", live: false, side: false, from: "", to: "", order: "", sort: "" });

function filterFromParams(params) {
  return {
    q: params.get("q") || "",
    project: params.get("project") || "",
    live: params.get("live") === "1",
    side: params.get("side") === "1",
    from: params.get("from") || "",
    to: params.get("to") || "",
    order: params.get("order") === "newest" ? "newest" : "",
    sort: params.get("sort") === "cost" ? "cost" : "",
  };
}

function listHash(filter) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(filter)) {
    if (value === true) params.set(key, "1");
    else if (value) params.set(key, value);
  }
  const query = params.toString();
  return query ? `#/?${query}` : "#/";
}

function sessionHash(id, prompt = 0, entry = null, marks = []) {
  const params = new URLSearchParams();
  if (prompt) params.set("prompt", prompt);
  if (entry != null) params.set("entry", entry);
  for (const word of marks) params.append("mark", word);
  const query = params.toString();
  return `#/session/${encodeSessionId(id)}${query ? `?${query}` : ""}`;
}

function fileHash(path, from = "") {
  return `#/file?${new URLSearchParams(from ? { path, from } : { path })}`;
}

function parseRoute(hash = location.hash) {
  const address = hash.replace(/^#/, "") || "/";
  const cut = address.indexOf("?");
  const path = cut < 0 ? address : address.slice(0, cut);
  const params = new URLSearchParams(cut < 0 ? "" : address.slice(cut + 1));
  if (path.startsWith("/session/")) {
    const prompt = Number(params.get("prompt")) || 0;
    const entry = params.has("entry") ? Number(params.get("entry")) : null;
    // decodeURIComponent undoes encodeSessionId.
    const marks = params.getAll("mark").map((word) => word.toLowerCase()).filter(Boolean);
    return { view: "session", id: decodeURIComponent(path.slice("/session/".length)), prompt, entry, marks };
  }
  if (path === "/file") return { view: "file", path: params.get("path") || "", from: params.get("from") || "" };
  if (path === "/usage") return { view: "usage", options: usageFromParams(params) };
  return { view: "list", filter: filterFromParams(params) };
}

// pushState marks the entries it makes, so that Escape goes back only to
// pages of this app and otherwise to the list.
function navigate(hash, { replace = false } = {}) {
  flushAddress();
  if (replace) history.replaceState(history.state, "", hash);
  else history.pushState({ pushed: true }, "", hash);
  showRoute();
}

function goBack() {
  if (history.state && history.state.pushed) history.back();
  else navigate(listHash(state.filter), { replace: true });
}
