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
    // Node 20 applies this to each suite file as a whole, not to each test: it only stops a file
    // that hangs, so it leaves room for the longest file on a loaded machine.
    "--test-timeout=300000",
    ...suites,
  ],
  { stdio: "inherit" },
);
child.on("exit", (code, signal) => {
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const passed = code === 0;
  console.log(`browser tests: ${passed ? "PASSED" : "FAILED"} (${suites.length} suite files, ${seconds} s)`);
  process.exit(passed ? 0 : signal ? 1 : code || 1);
});
