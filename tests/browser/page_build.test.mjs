// The page the build makes from web/: one self-contained file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

function buildPage(web = path.join(root, "web")) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-page-build-"));
  try {
    const out = path.join(dir, "index.html");
    execFileSync("cmake", [`-DOUT=${out}`, "-P", path.join(web, "inline.cmake")], { stdio: "pipe" });
    return fs.readFileSync(out, "utf8");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("every source under web/ is inlined", () => {
  assert.ok(!buildPage().includes("<!-- @inline"));
});

test("a script that page.html does not name fails the build", () => {
  const web = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-web-"));
  try {
    fs.cpSync(path.join(root, "web"), web, { recursive: true });
    fs.writeFileSync(path.join(web, "js", "stray.js"), "const STRAY = 1;\n");
    assert.throws(() => buildPage(web), (error) => /js\/stray\.js is not named in page\.html/.test(String(error.stderr)));
  } finally {
    fs.rmSync(web, { recursive: true, force: true });
  }
});

test("the page asks for nothing outside its own server", () => {
  const page = buildPage();
  // The inlined libraries name the XML namespaces and their own project
  // pages in messages; neither is ever fetched.
  const named = (page.match(/\b(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/gi) || [])
    .filter((address) => !/^http:\/\/www\.w3\.org$|^https:\/\/github\.com$/.test(address));
  assert.deepEqual(named, []);
  assert.ok(!/<(?:script|link)[^>]+(?:src|href)=["'](?!data:|\/(?!\/))/i.test(page), "nothing from another server");
});

// The page's scripts share one scope: a second top-level function or
// constant of the same name silently replaces the first.
function ownScripts() {
  const dir = path.join(root, "web", "js");
  return fs.readdirSync(dir).filter((name) => name.endsWith(".js"))
    .map((name) => ({ name, text: fs.readFileSync(path.join(dir, name), "utf8") }));
}

test("no two scripts declare the same top-level name", () => {
  const seen = new Map();
  const twice = [];
  for (const { name, text } of ownScripts()) {
    for (const [, declared] of text.matchAll(/^(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm)) {
      if (seen.has(declared)) twice.push(`${declared}: ${seen.get(declared)} and ${name}`);
      else seen.set(declared, name);
    }
  }
  assert.deepEqual(twice, []);
});

test("only sessions.js changes the list's state", () => {
  const writes = [];
  for (const { name, text } of ownScripts()) {
    if (name === "sessions.js") continue;
    for (const [write] of text.matchAll(/\bstate(?:\.\w+)+\s*(?:[-+*/]?=(?!=)|\+\+|--)/g)) writes.push(`${name}: ${write}`);
  }
  assert.deepEqual(writes, []);
});
