// The page end to end: one stand-in device service, two lindevar-driver processes (memory stores)
// and each driver's page in headless Chromium, opened through a launch URL of the driver's page
// host as the Windows program opens it in the user's browser. Device A creates
// a group, B joins with the invite code, A approves, A sends a text and B copies it onto its
// clipboard. Any Content-Security-Policy violation fails the run.
//
// usage: node run.mjs --driver PATH --service PATH --out DIR [--chromium PATH]
// (the browser may also be named by LINDEVAR_CHROMIUM; default /usr/bin/chromium)

import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

const RUN_LIMIT_MS = 90_000;
const STEP_LIMIT_MS = 15_000;
const WIDE = { width: 1280, height: 860 };
const NARROW = { width: 700, height: 1000 };

// Fixed texts of the page.
const NAME_LABEL = "Имя этого устройства";
const CODE_LABEL = "Код приглашения";
const TEXT_PLACEHOLDER = "Введите текст";
const NO_CODE = "······";
const THIS_DEVICE = " · это устройство";

const children = [];
// What the run is doing, named in a failure.
let stage = "starting";

function fail(message) {
  throw new Error(message);
}

// Starts a program that announces itself on its first line; the line's match.
async function start(name, program, args, env, pattern) {
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const entry = { name, child, err: "" };
  children.push(entry);
  child.stderr.on("data", (chunk) => (entry.err += chunk));
  const lines = createInterface({ input: child.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    new Promise((resolve) => child.once("exit", () => resolve(null))),
    new Promise((resolve) => setTimeout(() => resolve(null), 10_000)),
  ]);
  const match = first === null ? null : pattern.exec(first);
  if (!match) fail(`${name} did not announce itself (${first}): ${entry.err}`);
  return match;
}

async function startDriver(name, program, apiUrl) {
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
    });
    const value = JSON.parse(await response.text());
    if (!response.ok) fail(`${name} ${method} ${path}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  };
  return { name, origin, token, control };
}

function stopChildren() {
  for (const { child } of children.splice(0)) if (child.exitCode === null) child.kill("SIGTERM");
}

// Polls `probe` until it returns a value other than undefined.
async function until(what, probe, limit = STEP_LIMIT_MS) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) fail(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function textOf(locator) {
  await locator.waitFor();
  return (await locator.textContent()).trim();
}

// A browser page on one driver, watched for policy violations and script errors.
async function openDevice(browser, driver) {
  const context = await browser.newContext({ viewport: WIDE, locale: "ru-RU" });
  await context.addInitScript({
    content: `window.addEventListener("securitypolicyviolation", (event) => {
  console.error("CSP violation: " + event.effectiveDirective + " blocked " + event.blockedURI);
});`,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_LIMIT_MS);
  const device = { ...driver, page, violations: [], problems: [] };
  page.on("console", (message) => {
    const text = message.text();
    if (text.startsWith("CSP violation") || text.includes("Content Security Policy")) device.violations.push(text);
    else if (message.type() === "error") device.problems.push(text);
  });
  page.on("pageerror", (error) => device.problems.push(`uncaught: ${error.message}`));
  page.on("response", (answer) => {
    if (answer.status() >= 400) device.problems.push(`${answer.status()} for ${answer.url()}`);
  });

  const { url } = await driver.control("POST", "/page/launch");
  const response = await page.goto(url);
  if (response.status() !== 200 || new URL(response.url()).pathname !== "/")
    fail(`${driver.name}: the launch URL led to ${response.status()} ${response.url()}`);
  const policy = response.headers()["content-security-policy"] ?? "";
  // Without the header the violation check below would prove nothing.
  if (!/(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/.test(policy))
    fail(`${driver.name}: the page came without its policy: ${policy}`);
  return device;
}

function nameField(page, submitTestId) {
  return page.locator("form", { has: page.getByTestId(submitTestId) }).getByLabel(NAME_LABEL);
}

async function deviceLines(page) {
  return (await page.getByTestId("devices-list").locator("li").allTextContents()).map((t) => t.trim());
}

async function flow(a, b, out) {
  stage = "A creates a group";
  await a.page.getByTestId("create-group").waitFor();
  await a.page.screenshot({ path: join(out, "pairing.png"), fullPage: true });
  await nameField(a.page, "create-group").fill("Ноутбук");
  await a.page.getByTestId("create-group").click();
  const code = await textOf(a.page.getByTestId("pairing-code"));
  if (!code) fail("A shows an empty invite code");
  console.log(`A created a group; invite code ${code}`);

  stage = "B joins with the invite code";
  await b.page.getByLabel(CODE_LABEL).fill(code);
  await nameField(b.page, "join-group").fill("Телефон");
  await b.page.getByTestId("join-group").click();
  const waitingCode = b.page.getByTestId("pairing-verification");
  const verification = await until("B's verification code", async () => {
    const text = await textOf(waitingCode);
    return text && text !== NO_CODE ? text : undefined;
  });
  await b.page.getByTestId("pairing-confirmation-help").waitFor();
  await b.page.getByTestId("pairing-reset").waitFor();
  await b.page.screenshot({ path: join(out, "waiting.png"), fullPage: true });
  console.log(`B waits with verification code ${verification}`);

  stage = "A sees B's request with the same code, which closes the invite dialog, and approves it";
  const pending = a.page.getByTestId("pairing-verification");
  const shown = await textOf(pending);
  if (shown !== verification) fail(`A shows verification code ${shown}, B ${verification}`);
  await a.page.getByTestId("pairing-code").waitFor({ state: "hidden" });
  await a.page.getByTestId("pairing-approve").click();

  stage = "both show the workspace with both devices, each marking itself";
  for (const [device, self, other] of [
    [a, "Ноутбук", "Телефон"],
    [b, "Телефон", "Ноутбук"],
  ]) {
    await until(`${device.name}'s two devices`, async () => {
      const lines = await deviceLines(device.page);
      if (lines.length !== 2) return undefined;
      const mine = lines.filter((line) => line.includes(THIS_DEVICE));
      if (mine.length !== 1 || !mine[0].includes(self) || !lines.some((l) => l.includes(other))) return undefined;
      return lines;
    });
    await device.page.getByTestId("text-send").waitFor();
  }
  if ((await a.page.getByTestId("pairing-approve").count()) !== 0) fail("A still shows the pairing request");
  console.log("both devices are in the group");

  stage = "A sends a text; both feeds show it";
  const text = `Привет из браузера ${Date.now()}\nвторая строка`;
  await a.page.getByPlaceholder(TEXT_PLACEHOLDER).fill(text);
  await a.page.getByTestId("text-send").click();
  const cardWith = (page) =>
    page.getByTestId("feed").locator("article", { has: page.locator("pre", { hasText: "Привет из браузера" }) });
  for (const device of [a, b]) {
    await until(`the text in ${device.name}'s feed`, async () => {
      const texts = await cardWith(device.page).locator("pre").allTextContents();
      return texts.includes(text) ? true : undefined;
    });
  }
  if ((await a.page.getByPlaceholder(TEXT_PLACEHOLDER).inputValue()) !== "") fail("A's composer kept the text");
  stage = "B copies the text onto its clipboard, with its marker";
  await cardWith(b.page).getByTestId("text-copy").click();

  const feed = await b.control("POST", "/invoke/get_feed", {});
  const item = feed.items.find((i) => i.text === text) ?? fail(`B's feed lacks the text: ${JSON.stringify(feed)}`);
  const clipboard = await until("the text on B's clipboard", async () => {
    const now = await b.control("GET", "/clipboard");
    return now.text === text ? now : undefined;
  });
  const marker = JSON.parse(clipboard.marker ?? "null");
  if (JSON.stringify(marker) !== JSON.stringify({ expiresAt: item.expiresAt, transferId: item.id }))
    fail(`B's clipboard marker ${clipboard.marker} does not name transfer ${item.id} until ${item.expiresAt}`);
  console.log("B copied the text; its clipboard holds it with its marker");

  stage = "the workspace wide (side by side) and narrow (devices panel on top)";
  const layout = async (page) => {
    const panel = await page.locator(".workspace > .side-panel").boundingBox();
    const feedColumn = await page.locator(".workspace > .feed-column").boundingBox();
    if (!panel || !feedColumn) fail("the workspace lacks its feed column or devices panel");
    return { panel, feedColumn };
  };
  const wide = await layout(a.page);
  if (!(wide.panel.x >= wide.feedColumn.x + wide.feedColumn.width)) fail("wide: the devices panel is not on the right");
  await a.page.screenshot({ path: join(out, "workspace-wide.png"), fullPage: true });
  await a.page.setViewportSize(NARROW);
  const narrow = await until("the narrow layout", async () => {
    const now = await layout(a.page);
    return now.panel.y + now.panel.height <= now.feedColumn.y ? now : undefined;
  });
  if (Math.abs(narrow.panel.x - narrow.feedColumn.x) > 1) fail("narrow: the columns do not stack");
  await a.page.screenshot({ path: join(out, "workspace-narrow.png"), fullPage: true });
}

async function main() {
  const { values } = parseArgs({
    options: {
      driver: { type: "string" },
      service: { type: "string" },
      out: { type: "string" },
      chromium: { type: "string", default: process.env.LINDEVAR_CHROMIUM || "/usr/bin/chromium" },
    },
  });
  if (!values.driver || !values.service || !values.out)
    fail("usage: node run.mjs --driver PATH --service PATH --out DIR [--chromium PATH]");
  mkdirSync(values.out, { recursive: true });
  const { chromium } = await import("playwright-core");

  const [, apiUrl] = await start("service", values.service, [], {}, /^listening (\S+)$/);
  const drivers = await Promise.all(["A", "B"].map((name) => startDriver(name, values.driver, apiUrl)));
  const browser = await chromium.launch({ executablePath: values.chromium, headless: true });
  const devices = [];
  let violations;
  try {
    stage = "opening the pages";
    for (const driver of drivers) devices.push(await openDevice(browser, driver));
    await flow(devices[0], devices[1], values.out);
    violations = devices.flatMap((d) => d.violations.map((v) => `${d.name}: ${v}`));

    // The watch itself: a data: image is outside the policy and must be seen.
    stage = "the policy watch sees a blocked image";
    const probe = devices[0];
    const seen = probe.violations.length;
    await probe.page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
      document.body.append(image);
    });
    await until("the probe's policy violation", () => (probe.violations.length > seen ? true : undefined), 5_000);
  } finally {
    // Reported, not failed: Chromium's own request for /favicon.ico, say.
    for (const device of devices) {
      for (const problem of device.problems) console.log(`${device.name} console: ${problem}`);
      // A run cut short may have been cut by a blocked script or style.
      if (violations === undefined) for (const v of device.violations) console.log(`${device.name} policy: ${v}`);
    }
    await browser.close();
  }
  stage = "the run's policy violations and uncaught errors";
  if (violations.length) fail(`policy violations:\n${violations.join("\n")}`);
  const uncaught = devices.flatMap((d) => d.problems.filter((p) => p.startsWith("uncaught")));
  if (uncaught.length) fail(`uncaught errors:\n${uncaught.join("\n")}`);
  console.log(`passed; screenshots in ${values.out}`);
}

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    stopChildren();
    process.exit(1);
  });
}
const watchdog = setTimeout(() => {
  console.error(`the run took longer than ${RUN_LIMIT_MS} ms`);
  stopChildren();
  process.exit(1);
}, RUN_LIMIT_MS);

try {
  await main();
  process.exitCode = 0;
} catch (error) {
  console.error(`FAILED at: ${stage}\n${error.message}`);
  for (const { name, err } of children) if (err.trim()) console.error(`--- ${name} stderr ---\n${err.trim()}`);
  process.exitCode = 1;
} finally {
  clearTimeout(watchdog);
  stopChildren();
}
