// Writes Claude Code transcripts in their JSON-lines form, as the server
// reads them from HOME/.claude/projects/<folder>/<id>.jsonl.
import fs from "node:fs";
import path from "node:path";

const MINUTE = 60_000;

function userEntry(s, at, text) {
  return {
    parentUuid: null, isSidechain: Boolean(s.sidechain), userType: "external", cwd: s.cwd,
    sessionId: s.id, version: s.version || "1.0.89", gitBranch: s.branch || "", type: "user",
    message: { role: "user", content: text }, uuid: `${s.id}-u-${at}`, timestamp: new Date(at).toISOString(),
  };
}

function assistantEntry(s, at, tools) {
  return {
    parentUuid: null, isSidechain: Boolean(s.sidechain), userType: "external", cwd: s.cwd,
    sessionId: s.id, version: s.version || "1.0.89", gitBranch: s.branch || "", type: "assistant",
    message: {
      id: `msg-${at}`, type: "message", role: "assistant", model: s.model || "claude-opus-4-1-20250805",
      content: [{ type: "text", text: "Working on it." }, ...tools],
      usage: { input_tokens: 3, output_tokens: s.tokensPerReply || 250 },
    },
    uuid: `${s.id}-a-${at}`, timestamp: new Date(at).toISOString(),
  };
}

function toolUse(name, input) {
  return { type: "tool_use", id: `tool-${name}-${Math.random().toString(36).slice(2)}`, name, input };
}

// One session: its prompts, then one assistant reply that writes, edits and
// commits what the description asks for. `end` is the time of its last entry.
export function transcriptLines(s) {
  const steps = s.prompts.length * 2 + 1;
  let at = s.end - (steps - 1) * (s.stepMs || MINUTE);
  const next = () => { const t = at; at += s.stepMs || MINUTE; return t; };
  const lines = [];
  s.prompts.forEach((prompt, i) => {
    lines.push(userEntry(s, next(), prompt));
    const tools = i > 0 ? [] : [
      ...(s.writes || []).map((p) => toolUse("Write", { file_path: p, content: "x" })),
      ...(s.edits || []).map((p) => toolUse("Edit", { file_path: p, old_string: "a", new_string: "b" })),
      ...(s.commits || []).map((m) => toolUse("Bash", { command: `git add -A && git commit -m '${m}'` })),
      ...(s.reads || []).map((p) => toolUse("Read", { file_path: p })),
    ];
    lines.push(assistantEntry(s, next(), tools));
  });
  const last = next();
  if (s.title) lines.push({ type: "ai-title", aiTitle: s.title, sessionId: s.id, timestamp: new Date(last).toISOString() });
  else lines.push({ type: "summary", summary: "", timestamp: new Date(last).toISOString() });
  return lines.map((entry) => JSON.stringify(entry)).join("\n") + "\n";
}

// The folder name Claude Code gives a project: its path with "/" as "-".
export function projectFolder(cwd) {
  return cwd.replace(/[/.]/g, "-");
}

export function writeTranscript(home, s) {
  const dir = path.join(home, ".claude", "projects", projectFolder(s.cwd));
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${s.id}.jsonl`);
  fs.writeFileSync(file, transcriptLines(s));
  for (let i = 0; i < (s.subagents || 0); i++) {
    const subdir = path.join(dir, s.id, "subagents");
    fs.mkdirSync(subdir, { recursive: true });
    fs.writeFileSync(path.join(subdir, `agent-${i}.jsonl`),
      JSON.stringify(assistantEntry({ ...s, model: "claude-3-5-haiku-20241022" }, s.end - MINUTE, [])) + "\n");
  }
  return file;
}

export function writeLiveEntry(home, entry) {
  const dir = path.join(home, ".claude", "sessions");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${entry.sessionId}.json`), JSON.stringify(entry));
}
