// The committed static/index.html is the page that the build makes from
// web/, so that a checkout serves the same page as a build.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

test("static/index.html is the page built from web/", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-page-build-"));
  try {
    const out = path.join(dir, "index.html");
    execFileSync("cmake", [`-DOUT=${out}`, "-P", path.join(root, "web", "inline.cmake")]);
    const built = fs.readFileSync(out, "utf8");
    assert.ok(!built.includes("<!-- @inline"), "every source is inlined");
    assert.ok(built === fs.readFileSync(path.join(root, "static", "index.html"), "utf8"),
      "static/index.html is stale: cmake -DOUT=static/index.html -P web/inline.cmake");
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the page asks for nothing outside its own server", () => {
  const page = fs.readFileSync(path.join(root, "static", "index.html"), "utf8");
  assert.deepEqual(page.match(/\b(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/gi) || [], []);
  assert.ok(!/<(?:script|link)[^>]+(?:src|href)=["'](?!data:)/i.test(page), "no external script or style");
});
