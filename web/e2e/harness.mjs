// What the end-to-end runs share: their child programs, bounded waits, the page's fixed texts, the
// watch for policy violations and script errors, and the frame of a run (a time limit, the stage
// named in a failure, every child ended however the run ends).

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { within } from "../browser/within.mjs";

export const STEP_LIMIT_MS = 15_000;
// Below each run's own limit, which the default (three minutes) is not.
const LAUNCH_LIMIT_MS = 30_000;
const WIDE = { width: 1280, height: 860 };

// Fixed texts of the page.
export const NAME_LABEL = "Имя этого устройства";
export const CODE_LABEL = "Код приглашения";
export const TEXT_PLACEHOLDER = "Введите текст";
export const NO_CODE = "······";
export const THIS_DEVICE = " · это устройство";

// What the run is doing, named in a failure; each new stage is logged with the time it began.
const runStarted = Date.now();
let currentStage = "starting";
export const progress = {
  get stage() {
    return currentStage;
  },
  set stage(text) {
    currentStage = text;
    console.log(`[${((Date.now() - runStarted) / 1000).toFixed(1)} s] ${text}`);
  },
};

const children = [];

export function fail(message) {
  throw new Error(message);
}

// Starts a program whose standard error is kept for a failure's report.
export function spawnChild(name, program, args, env = {}) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const entry = { name, child, err: "" };
  children.push(entry);
  child.stderr.on("data", (chunk) => (entry.err += chunk));
  return entry;
}

// Starts a program that announces itself on its first line; the line's match.
export async function start(name, program, args, env, pattern) {
  const entry = spawnChild(name, program, args, env);
  const lines = createInterface({ input: entry.child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    new Promise((resolve) => entry.child.once("exit", () => resolve(null))),
    new Promise((resolve) => setTimeout(() => resolve(null), 10_000)),
  ]);
  const match = first === null ? null : pattern.exec(first);
  if (!match) fail(`${name} did not announce itself (${first}): ${entry.err}`);
  return match;
}

// The stand-in device service; its base URL.
export async function startService(program, args = []) {
  const [, apiUrl] = await start("service", program, args, {}, /^listening (\S+)$/);
  return apiUrl;
}

// A lindevar-driver with a memory store against the service at `apiUrl`, and its control API.
export async function startDriver(name, program, apiUrl) {
  const [, port, token] = await start(
    name,
    program,
    ["--store", "memory"],
    { LINDEVAR_DEVICE_API_URL: apiUrl },
    /^listening http:\/\/127\.0\.0\.1:(\d+) token=([A-Za-z0-9_-]+)$/,
  );
  const origin = `http://127.0.0.1:${port}`;
  const control = async (method, path, body) => {
    const response = await fetch(origin + path, {
      method,
      headers: { "X-Lindevar-Token": token },
      body: body === undefined ? undefined : JSON.stringify(body),
      // Covers reading the answer's body too.
      signal: AbortSignal.timeout(STEP_LIMIT_MS),
    });
    const value = JSON.parse(await response.text());
    if (!response.ok) fail(`${name} ${method} ${path}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  };
  return { name, origin, token, control };
}

export function stopChildren() {
  for (const { child } of children.splice(0)) if (child.exitCode === null) child.kill("SIGTERM");
}

// page.evaluate has no time limit of its own.
export function evaluateIn(page, fn, arg) {
  return within(STEP_LIMIT_MS, "a script in the page", page.evaluate(fn, arg));
}

// Polls `probe` until it returns a value other than undefined; a probe's own time counts against
// `limit`.
export async function until(what, probe, limit = STEP_LIMIT_MS, every = 100) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const value = await within(deadline - Date.now(), "a probe", Promise.resolve().then(probe));
      if (value !== undefined) return value;
    } catch (error) {
      // A probe the deadline cut short says less than the failed one before it.
      if (!last || !error.timedOut) last = error;
    }
    if (Date.now() >= deadline) fail(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, Math.min(every, deadline - Date.now())));
  }
}

export async function textOf(locator) {
  await locator.waitFor();
  return (await locator.textContent()).trim();
}

// Turns each policy violation of a page into a console message the watch below sees.
const POLICY_WATCH_SCRIPT = `window.addEventListener("securitypolicyviolation", (event) => {
  console.error("CSP violation: " + event.effectiveDirective + " blocked " + event.blockedURI);
});`;

// A page of `device` ({ name }) watched for policy violations and script errors, which gather in
// the returned record. The context must carry POLICY_WATCH_SCRIPT.
function watchPage(device, page) {
  page.setDefaultTimeout(STEP_LIMIT_MS);
  const watched = { ...device, page, violations: [], problems: [] };
  page.on("console", (message) => {
    const text = message.text();
    if (text.startsWith("CSP violation") || text.includes("Content Security Policy")) watched.violations.push(text);
    else if (message.type() === "error") watched.problems.push(text);
  });
  page.on("pageerror", (error) => watched.problems.push(`uncaught: ${error.message}`));
  page.on("response", (answer) => {
    if (answer.status() >= 400) watched.problems.push(`${answer.status()} for ${answer.url()}`);
  });
  return watched;
}

// A new browser session (context) on a page host's launch URL, which must lead to the page with
// its own policy; the page of `device` ({ name, ... }), watched as watchPage() does.
export async function openLaunchUrl(browser, device, url) {
  const context = await browser.newContext({ viewport: WIDE, locale: "ru-RU" });
  await context.addInitScript({ content: POLICY_WATCH_SCRIPT });
  const watched = watchPage(device, await context.newPage());
  const response = await watched.page.goto(url);
  if (response?.status() !== 200 || new URL(response.url()).pathname !== "/")
    fail(`${device.name}: the launch URL led to ${response?.status()} ${response?.url()}`);
  // The one-use token leaves the address bar before any of the page's own scripts runs.
  if (new URL(watched.page.url()).hash !== "") fail(`${device.name}: the address bar still shows ${watched.page.url()}`);
  // Without the header the violation watch would prove nothing.
  const policy = response.headers()["content-security-policy"] ?? "";
  if (!/(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/.test(policy))
    fail(`${device.name}: the page came without its policy: ${policy}`);
  return watched;
}

// The watch itself: a data: image is outside the policy and must be seen.
export async function probePolicyWatch(watched) {
  const seen = watched.violations.length;
  await evaluateIn(watched.page, () => {
    const image = document.createElement("img");
    image.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    document.body.append(image);
  });
  await until("the probe's policy violation", () => (watched.violations.length > seen ? true : undefined), 5_000);
}

// Shows what the watched pages saw, for a run that failed.
export function reportWatched(watchedPages) {
  for (const watched of watchedPages) {
    for (const problem of watched.problems) console.log(`${watched.name} console: ${problem}`);
    for (const violation of watched.violations) console.log(`${watched.name} policy: ${violation}`);
  }
}

// Runs `body` with a headless Chromium that is closed afterwards; `watchedPages` is the list body
// fills with the pages it opens, reported when body fails (a blocked script or style may have
// cut the run short).
export async function withBrowser(executablePath, watchedPages, body) {
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({ executablePath, headless: true, timeout: LAUNCH_LIMIT_MS });
  try {
    await body(browser);
  } catch (error) {
    reportWatched(watchedPages);
    throw error;
  } finally {
    await browser.close();
  }
}

// Fails on the violations and uncaught errors the watched pages saw; reports their other problems
// (Chromium's own request for /favicon.ico, say, may be refused).
export function checkWatched(watchedPages) {
  for (const watched of watchedPages)
    for (const problem of watched.problems) console.log(`${watched.name} console: ${problem}`);
  const violations = watchedPages.flatMap((w) => w.violations.map((v) => `${w.name}: ${v}`));
  if (violations.length) fail(`policy violations:\n${violations.join("\n")}`);
  const uncaught = watchedPages.flatMap((w) => w.problems.filter((p) => p.startsWith("uncaught")));
  if (uncaught.length) fail(`uncaught errors:\n${uncaught.join("\n")}`);
}

export function nameField(page, submitTestId) {
  return page.locator("form", { has: page.getByTestId(submitTestId) }).getByLabel(NAME_LABEL);
}

export async function deviceLines(page) {
  return (await page.getByTestId("devices-list").locator("li").allTextContents()).map((t) => t.trim());
}

// Waits until `page` shows the workspace with exactly the devices `self` (marked as this device)
// and `others`.
export async function waitForWorkspace(what, page, self, others) {
  await until(`${what}'s devices`, async () => {
    const lines = await deviceLines(page);
    if (lines.length !== others.length + 1) return undefined;
    const mine = lines.filter((line) => line.includes(THIS_DEVICE));
    if (mine.length !== 1 || !mine[0].includes(self)) return undefined;
    if (!others.every((other) => lines.some((line) => !line.includes(THIS_DEVICE) && line.includes(other))))
      return undefined;
    return lines;
  });
  await page.getByTestId("text-send").waitFor();
}

// The feed's card whose text starts with `prefix`.
export function cardWith(page, prefix) {
  return page.getByTestId("feed").locator("article", { has: page.locator("pre", { hasText: prefix }) });
}

// Runs `main` within `limitMs`: a failure names the stage and shows the children's error output;
// every child is ended whatever happens, then `cleanup`. Ends the process with the run's outcome.
export async function runScript(main, limitMs, cleanup = () => {}) {
  const finish = (code) => {
    stopChildren();
    try {
      cleanup();
    } finally {
      process.exit(code);
    }
  };
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => finish(1));
  const watchdog = setTimeout(() => {
    console.error(`the run took longer than ${limitMs} ms (at: ${progress.stage})`);
    finish(1);
  }, limitMs);
  let code = 0;
  try {
    await main();
  } catch (error) {
    console.error(`FAILED at: ${progress.stage}\n${error.message}`);
    for (const { name, err } of children) if (err.trim()) console.error(`--- ${name} stderr ---\n${err.trim()}`);
    code = 1;
  } finally {
    clearTimeout(watchdog);
  }
  finish(code);
}
