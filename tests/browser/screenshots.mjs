// Takes the README's pictures of the page: the list and one session view,
// on a demo history made by bench/gen_history.
//
//   VELLUMARK_EXE=build/vellumark tests/run_isolated.sh \
//     node tests/browser/screenshots.mjs /tmp/demo-home docs
//
// Marks the two newest sessions as running in the demo's live registry, so
// that the list shows its badges.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { writeLiveEntry } from "./fixtures.mjs";
import { BASE_URL, firstPage, launchBrowser, startServer, stopServer } from "./harness.mjs";

const [home, outDir = "docs"] = process.argv.slice(2);
if (!home) {
  console.error("usage: screenshots.mjs <demo HOME> [output folder]");
  process.exit(2);
}
const fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), "vellumark-shots-bin-"));
const server = await startServer({ home, fakeBin });
const browser = await launchBrowser({ width: 1280, height: 800 });
try {
  const { sessions } = await (await fetch(`${BASE_URL}/api/sessions`)).json();
  const newest = sessions.filter((s) => !s.sidechain).sort((a, b) => (a.ended < b.ended ? 1 : -1));
  writeLiveEntry(home, { sessionId: newest[0].id, status: "busy", kind: "interactive" });
  writeLiveEntry(home, { sessionId: newest[1].id, status: "idle", kind: "background" });
  const richest = newest.slice(0, 40).sort((a, b) =>
    b.nWritten + b.nEdited + b.nCommits - (a.nWritten + a.nEdited + a.nCommits))[0];

  const page = await firstPage(browser);
  await page.goto(`${BASE_URL}/`);
  await page.locator("#list .row .badge").first().waitFor();
  await page.locator("#list").focus();
  await page.keyboard.press("j");
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, "page.png") });

  await page.goto(`${BASE_URL}/#/session/${richest.id}`);
  await page.locator("#view-session h1").waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(outDir, "session.png") });
  if (page.problems.length) throw new Error(page.problems.join("\n"));
} finally {
  await browser.close();
  await stopServer(server);
  fs.rmSync(fakeBin, { recursive: true, force: true });
}
