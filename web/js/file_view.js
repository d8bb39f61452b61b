// A file that a session wrote: text with line numbers, images and html as
// the browser shows them.

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i;
const HTML_EXT = /\.html?$/i;
let fileRequest = 0;

function fileHeadHtml(path) {
  return `<div class="file-head"><button type="button" class="back" data-act="back">← Back</button>`
    + `<h1 class="mono">${escapeHtml(path)}</h1>`
    + `<button type="button" data-act="open">Open</button><button type="button" data-act="reveal">Reveal</button></div>`;
}

function textHtml(path, content, truncated) {
  const lines = content.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  const numbers = lines.map((_, i) => i + 1).join("\n");
  const note = truncated
    ? `<p class="note" role="note">Only the first ${[...content].length.toLocaleString("en-US")} characters are shown; the file may go on.</p>` : "";
  return `${note}<div class="code"><pre class="gutter" aria-hidden="true">${numbers}</pre>`
    + `<pre class="text hljs">${highlightFileHtml(path, lines.join("\n"))}</pre></div>`;
}

async function showFile(path) {
  const view = document.getElementById("view-file");
  const request = ++fileRequest;
  view.dataset.path = path;
  document.title = `${baseName(path)} — Vellumark`;
  if (IMAGE_EXT.test(path)) {
    view.innerHTML = `${fileHeadHtml(path)}<img class="file-img" alt="${escapeHtml(baseName(path))}" src="${escapeHtml(rawUrl(path))}">`;
    return;
  }
  if (HTML_EXT.test(path)) {
    view.innerHTML = `${fileHeadHtml(path)}<iframe class="file-frame" sandbox="allow-scripts allow-popups"`
      + ` referrerpolicy="no-referrer" title="${escapeHtml(baseName(path))}" src="${escapeHtml(rawUrl(path))}"></iframe>`;
    return;
  }
  view.innerHTML = `${fileHeadHtml(path)}<p class="muted">Loading…</p>`;
  try {
    const reply = await getJson(`/api/file?${new URLSearchParams({ path })}`);
    if (request !== fileRequest) return;
    view.innerHTML = fileHeadHtml(path) + textHtml(path, reply.content || "", reply.truncated);
  } catch (error) {
    if (request !== fileRequest) return;
    view.innerHTML = `${fileHeadHtml(path)}<p class="error" role="alert">${escapeHtml(error.message)}</p>`;
  }
}

function bindFileView() {
  const view = document.getElementById("view-file");
  view.addEventListener("click", (event) => {
    const act = event.target.closest("button")?.dataset.act;
    if (act === "back") goBack();
    else if (act === "open") openPath(view.dataset.path);
    else if (act === "reveal") revealPath(view.dataset.path);
  });
}
