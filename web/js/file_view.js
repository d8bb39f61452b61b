// A file that a session wrote: text with line numbers, images and html as
// the browser shows them, with a way back to the session that wrote it.

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|svg|bmp|ico|avif)$/i;
const HTML_EXT = /\.html?$/i;
let fileRequest = 0;

function fileHeadHtml(path, from, gone = false) {
  const writer = from ? state.byId.get(from) : null;
  const link = from
    ? `<a class="from" href="${escapeHtml(sessionHash(from))}" dir="auto">Written in: ${escapeHtml(writer ? writer.title : from)}</a>` : "";
  const disabled = gone ? " disabled" : "";
  return `<div class="file-head"><button type="button" class="back" data-act="back">← Back</button>`
    + `<h1 class="mono">${escapeHtml(path)}</h1>`
    + `<button type="button" data-act="copy-path">Copy path</button>`
    + `<button type="button" data-act="open"${disabled}>Open</button><button type="button" data-act="reveal"${disabled}>Reveal</button></div>${link}`;
}

// The server's words for a file it cannot read ("[Errno 2] No such file or
// directory: '…'") in the words of the page; whether the file is gone.
function fileProblem(message) {
  const errno = Number((/\[Errno (\d+)\]/.exec(message) || [])[1]);
  if (errno === 2) return { gone: true, text: "This file no longer exists." };
  if (errno === 13) return { gone: false, text: "This file cannot be read: permission denied." };
  if (errno === 21) return { gone: false, text: "This is a folder, not a file." };
  return { gone: false, text: `This file cannot be read (${message}).` };
}

function textHtml(path, content, truncated) {
  const lines = content.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  const numbers = lines.map((_, i) => i + 1).join("\n");
  const note = truncated
    ? `<p class="note" role="note">Only the first ${[...content].length.toLocaleString("en-US")} characters are shown; the file may go on.</p>` : "";
  return `${note}<div class="code" tabindex="0" role="region" aria-label="File content"><pre class="gutter" aria-hidden="true">${numbers}</pre>`
    + `<pre class="text hljs">${highlightFileHtml(path, lines.join("\n"))}</pre></div>`;
}

async function showFile(path, from = "") {
  const view = document.getElementById("view-file");
  const request = ++fileRequest;
  view.dataset.path = path;
  document.title = `${baseName(path)} — Vellumark`;
  if (IMAGE_EXT.test(path)) {
    view.innerHTML = `${fileHeadHtml(path, from)}<img class="file-img" alt="${escapeHtml(baseName(path))}" src="${escapeHtml(rawUrl(path))}">`;
    return;
  }
  if (HTML_EXT.test(path)) {
    view.innerHTML = `${fileHeadHtml(path, from)}<iframe class="file-frame" sandbox="allow-scripts allow-popups"`
      + ` referrerpolicy="no-referrer" title="${escapeHtml(baseName(path))}" src="${escapeHtml(rawUrl(path))}"></iframe>`;
    return;
  }
  view.innerHTML = `${fileHeadHtml(path, from)}<p class="muted">Loading…</p>`;
  try {
    const reply = await getJson(`/api/file?${new URLSearchParams({ path })}`);
    if (request !== fileRequest) return;
    view.innerHTML = fileHeadHtml(path, from) + textHtml(path, reply.content || "", reply.truncated);
  } catch (error) {
    if (request !== fileRequest) return;
    const problem = fileProblem(error.message);
    view.innerHTML = `${fileHeadHtml(path, from, problem.gone)}<p class="error" role="alert">${escapeHtml(problem.text)}</p>`;
  }
}

function bindFileView() {
  const view = document.getElementById("view-file");
  view.addEventListener("click", (event) => {
    const act = event.target.closest("button")?.dataset.act;
    if (act === "back") goBack();
    else if (act === "open") openPath(view.dataset.path);
    else if (act === "reveal") revealPath(view.dataset.path);
    else if (act === "copy-path") copyText(view.dataset.path, "Copied the path");
  });
}
