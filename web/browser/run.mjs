#!/usr/bin/env node
// Runs the page's browser suites (browser/suites/*.test.mjs) under node's test runner against the
// built page in dist/ and Debian's Chromium, and ends with one pass/fail line and a matching exit
// status.
//
//   node browser/run.mjs [word ...]   only the suite files whose name contains one of the words
//
// LINDEVAR_WEB_DIST points at another build of the page, LINDEVAR_CHROMIUM at another browser.
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { CHROMIUM, DIST_DIR } from "./harness.mjs";

const suitesDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "suites");
const filters = process.argv.slice(2);
const suites = readdirSync(suitesDir)
  .filter((name) => name.endsWith(".test.mjs"))
  .filter((name) => filters.length === 0 || filters.some((word) => name.includes(word)))
  .sort()
  .map((name) => path.join(suitesDir, name));

function stop(message) {
  console.error(`browser tests: ${message}`);
  process.exit(2);
}

if (suites.length === 0) stop(`no suite file matches ${filters.join(", ")}`);
if (!existsSync(CHROMIUM)) stop(`no browser at ${CHROMIUM}: install Debian's chromium package (scripts/deps.sh)`);
if (!existsSync(path.join(DIST_DIR, "index.html"))) stop(`no built page in ${DIST_DIR}: run npm run build first`);

// Each suite file has its own Chromium; more at once than the machine has cores only slows them.
const concurrency = Math.max(1, Math.min(suites.length, Math.floor(os.availableParallelism() / 2)));
const started = Date.now();
const child = spawn(
  process.execPath,
  [
    "--test",
    `--test-reporter=${path.join(path.dirname(suitesDir), "report.mjs")}`,
    `--test-concurrency=${concurrency}`,
    // Node 20 applies this to each suite file as a whole, not to each test (the harness bounds
    // each test at 60 s): it only stops a file that hangs, leaving room for the longest file on a
    // loaded machine.
    "--test-timeout=180000",
    ...suites,
  ],
  // Its own process group, so that a run past its limit ends with every file's Chromium.
  { stdio: "inherit", detached: true },
);
// Below the 600 s CTest gives the whole run: on a machine with few cores the files run one after
// another, and a run this long says so itself.
const RUN_LIMIT_MS = 540_000;
function endRun() {
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // already gone
  }
  process.exit(1);
}
const watchdog = setTimeout(() => {
  console.log(`browser tests: FAILED (not finished within ${RUN_LIMIT_MS / 1000} s; the reports above show where)`);
  endRun();
}, RUN_LIMIT_MS);
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, endRun);
child.on("exit", (code, signal) => {
  clearTimeout(watchdog);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const passed = code === 0;
  console.log(`browser tests: ${passed ? "PASSED" : "FAILED"} (${suites.length} suite files, ${seconds} s)`);
  process.exit(passed ? 0 : signal ? 1 : code || 1);
});
