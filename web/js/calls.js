// How the conversation shows tool calls, their results and the assistant
// tool's own markup in user entries. The server names each call's form
// (entries' "form": shell, edit, write, read, search, fetch, task); here
// each form gets the look a developer reads it in: a command as highlighted
// shell, an edit as a diff, a written file as its highlighted text, a read,
// a search, a fetch or a task as one line. A call of no form shows its
// input as JSON.

const WRITE_LINES_SHOWN = 60;  // a written file's lines shown before "Show all"
const RESULT_LINE_CHARS = 160;

// ---- grouping -----------------------------------------------------------------

// The entries as blocks: an entry alone, or a group of calls made together,
// each with the result that answers it (joined by tool use id) wherever in
// `entries` it comes. A group is the run of calls before any of their
// results; a result whose call is not among `entries` stays on its own.
function entryBlocks(entries) {
  const blocks = [];
  const pairOf = new Map();  // tool use id → { call, result } not yet answered
  let group = null;          // the group still taking calls
  for (const e of entries) {
    if (e.kind === "call") {
      if (!group) {
        group = { calls: [] };
        blocks.push(group);
      }
      const pair = { call: e, result: null };
      group.calls.push(pair);
      if (e.id) pairOf.set(e.id, pair);
      continue;
    }
    const pair = e.kind === "result" && e.id ? pairOf.get(e.id) : null;
    if (pair) {
      pair.result = e;
      pairOf.delete(e.id);
      group = null;
      continue;
    }
    group = null;
    blocks.push({ entry: e });
  }
  return blocks;
}

// ---- one line ---------------------------------------------------------------------

// Claude Code's Read takes the line to start at and a count of lines.
function lineRange(brief) {
  const { offset, limit } = brief || {};
  if (offset == null && limit == null) return "";
  const first = offset ?? 1;
  return limit == null ? `from line ${first}` : `lines ${first}–${first + limit - 1}`;
}

function callLineHtml(e) {
  const brief = e.brief || {};
  const sum = `<code class="sum">${escapeHtml(e.summary || "")}</code>`;
  const aside = (text) => (text ? ` <span class="muted">${escapeHtml(text)}</span>` : "");
  const tool = `<span class="tool">${escapeHtml(e.tool || "?")}</span>`;
  switch (e.form) {
    case "read":
      return `${tool} ${sum}${aside(lineRange(brief))}`;
    case "search":
      return `${tool} ${sum}${aside([brief.path && `in ${brief.path}`, brief.glob && `(${brief.glob})`].filter(Boolean).join(" "))}`;
    case "task":
      return `${tool}${brief.subagent_type ? ` <span class="chip">${escapeHtml(brief.subagent_type)}</span>` : ""}`
        + ` <span class="sum task-name">${escapeHtml(e.summary || "")}</span>`;
    default:
      return `${tool} ${sum}`;
  }
}

// A result's first line, past the line that gave its exit code.
function resultLineHtml(e) {
  const text = e.exitCode != null ? String(e.text).replace(/^[^\n]*\n?/, "") : e.text;
  const line = firstLine(text).slice(0, RESULT_LINE_CHARS) || (e.exitCode != null ? "" : "(empty)");
  const code = e.exitCode != null ? ` <span class="exit">exit ${escapeHtml(e.exitCode)}</span>` : "";
  return `<span class="tool">${e.isError ? "Error" : "Result"}</span>${code} <code class="sum">${escapeHtml(line)}</code>`;
}

// ---- the unfolded call ----------------------------------------------------------

function codeHtml(html, className = "") {
  return `<pre class="call-input${className ? ` ${className}` : ""}" tabindex="0"><code class="hljs">${html}</code></pre>`;
}

// The edit's old and new strings as one diff; a multi-edit's edits follow
// one another as hunks.
function editDiff(input) {
  const edits = Array.isArray(input.edits) ? input.edits : [input];
  const lines = (text, sign) => (text ? String(text).split("\n").map((line) => sign + line) : []);
  return edits.map((edit) => [...lines(edit.old_string, "-"), ...lines(edit.new_string, "+")].join("\n"))
    .join("\n@@\n");
}

function writeHtml(input) {
  const lines = String(input.content ?? "").split("\n");
  const shown = lines.slice(0, WRITE_LINES_SHOWN).join("\n");
  const more = lines.length > WRITE_LINES_SHOWN
    ? `<button type="button" class="write-all">Show all ${lines.length.toLocaleString()} lines</button>` : "";
  return codeHtml(highlightFileHtml(input.file_path || "", shown), "written") + more;
}

// The body of an unfolded call, from its whole input.
function callBodyHtml(e, input) {
  if (input == null || typeof input !== "object") return codeHtml(escapeHtml(JSON.stringify(input, null, 2)));
  switch (e.form) {
    case "shell":
      return (input.description ? `<p class="call-note muted">${escapeHtml(input.description)}</p>` : "")
        + codeHtml(highlightHtml(String(input.command), "bash") ?? escapeHtml(input.command));
    case "edit":
      return codeHtml(highlightHtml(editDiff(input), "diff") ?? escapeHtml(editDiff(input)), "diff");
    case "write":
      return writeHtml(input);
    case "task":
      return `<div class="task-text"><b>Task given to the subagent</b>`
        + `<div class="utext">${escapeHtml(input.prompt ?? "")}</div></div>`;
    default:
      return codeHtml(escapeHtml(JSON.stringify(input, null, 2)));
  }
}

// ---- the tool's markup in user entries ---------------------------------------

// Tags Claude Code wraps its own text in (slash commands, their output,
// shell input and output, reminders, notices). They are shown as chips, or
// folded when long, never as raw tags. Other names in angle brackets are the
// user's own text.
const MARKUP_TAGS = new Set([
  "command-name", "command-message", "command-args", "command-contents", "local-command-stdout",
  "local-command-stderr", "local-command-caveat", "bash-input", "bash-stdout", "bash-stderr",
  "task-notification", "system-reminder", "user-prompt-submit-hook", "user-memory-input",
  "tool_use_error", "task-id", "status", "summary", "result", "output-file", "tool-use-id",
]);
const MARKUP = /<([a-z][a-z0-9_-]*)>([\s\S]*?)<\/\1>/g;
const CHIP_CHARS = 80;

// What each tag holds, as the chip names it.
function markupLabel(tag) {
  return { "command-name": "command", "command-message": "message", "command-args": "arguments",
    "bash-input": "shell", "bash-stdout": "output", "bash-stderr": "errors",
    "local-command-stdout": "output", "local-command-stderr": "errors", "tool_use_error": "error" }[tag]
    ?? tag.replace(/[-_]/g, " ");
}

// `text` as HTML, the markup's tags turned into labelled chips (short
// single lines) or folded blocks (the rest); what lies between them stays
// text. A command's message that repeats its name is left out.
function markupHtml(text) {
  text = String(text ?? "");
  let html = "";
  let at = 0;
  const command = /<command-name>\/?([\s\S]*?)<\/command-name>/.exec(text)?.[1].trim();
  for (const match of text.matchAll(MARKUP)) {
    const [whole, tag, inner] = match;
    if (!MARKUP_TAGS.has(tag)) continue;
    const between = text.slice(at, match.index);
    if (between.trim()) html += escapeHtml(between);
    at = match.index + whole.length;
    const value = inner.trim();
    if (!value || (tag === "command-message" && value === command)) continue;
    const label = `<b>${escapeHtml(markupLabel(tag))}</b>`;
    const error = /stderr|error/.test(tag) ? " err" : "";
    html += value.length <= CHIP_CHARS && !value.includes("\n")
      ? `<span class="chip${error}">${label} ${escapeHtml(value)}</span> `
      : `<details class="chip-block${error}"><summary>${label}</summary><div class="utext" tabindex="0">${markupHtml(value)}</div></details>`;
  }
  const rest = text.slice(at);
  return at === 0 ? escapeHtml(text) : html + (rest.trim() ? escapeHtml(rest) : "");
}
