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
