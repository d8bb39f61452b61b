// Formatting of the values that the list and the session view show.

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeHtml(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

function parseTime(text) {
  if (!text) return NaN;
  return Date.parse(text);
}

// One formatter for every exact time: making one per call is slow.
const EXACT_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });

function exactTime(ms) {
  return Number.isFinite(ms) ? EXACT_TIME.format(ms) : "";
}

function relativeTime(ms, now = Date.now()) {
  if (!Number.isFinite(ms)) return "—";
  const seconds = Math.max(0, (now - ms) / 1000);
  if (seconds < 60) return "just now";
  const steps = [[3600, 60, "min"], [86400, 3600, "h"], [86400 * 30, 86400, "d"],
    [86400 * 365, 86400 * 30, "mo"]];
  for (const [limit, unit, name] of steps) {
    if (seconds < limit) return `${Math.floor(seconds / unit)} ${name} ago`;
  }
  return `${Math.floor(seconds / (86400 * 365))} y ago`;
}

function duration(startMs, endMs) {
  if (!Number.isFinite(startMs) || !Number.isFinite(endMs) || endMs < startMs) return "";
  const s = Math.round((endMs - startMs) / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h} h ${m % 60} min` : `${h} h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d} d ${h % 24} h` : `${d} d`;
}

function compactNumber(n) {
  n = Number(n) || 0;
  const units = [[1e9, "G"], [1e6, "M"], [1e3, "k"]];
  for (const [size, suffix] of units) {
    if (Math.abs(n) >= size) return `${(n / size).toFixed(1).replace(/\.0$/, "")}${suffix}`;
  }
  return String(n);
}

function byteSize(n) {
  if (!Number.isFinite(n)) return "";
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = n / 1024;
  let i = 0;
  while (value >= 1024 && i < units.length - 1) { value /= 1024; i++; }
  return `${value.toFixed(value < 10 ? 1 : 0)} ${units[i]}`;
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// "claude-opus-4-1-20250805" → "opus 4.1", "claude-3-5-sonnet-20241022" → "sonnet 3.5".
function shortModel(model) {
  const parts = String(model).replace(/^claude-/, "").replace(/-\d{8}$/, "").split("-");
  const words = parts.filter((p) => !/^\d+$/.test(p));
  const numbers = parts.filter((p) => /^\d+$/.test(p));
  if (!words.length) return String(model);
  return numbers.length ? `${words.join("-")} ${numbers.join(".")}` : words.join("-");
}

// The last folders of a working directory: enough to tell projects apart.
function projectLabel(cwd, depth = 2) {
  if (!cwd) return "(no folder)";
  const parts = String(cwd).split(/[\\/]+/).filter(Boolean);
  return parts.slice(-depth).join("/") || String(cwd);
}

function baseName(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

function firstLine(text) {
  const s = String(text ?? "").trimStart();
  const end = s.indexOf("\n");
  return end < 0 ? s : s.slice(0, end);
}

// Local calendar date of a time, as YYYY-MM-DD, the form of <input type=date>.
function dayKey(ms) {
  if (!Number.isFinite(ms)) return "";
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
