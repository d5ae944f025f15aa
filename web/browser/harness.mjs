// Shared set-up of the browser suites: the page server, Chromium, the fake native side installed
// before the page loads, and the helpers the suites read and drive the page with.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, afterEach, before } from "node:test";
import { chromium } from "playwright-core";
import { installFakeNative } from "./fake-native.mjs";
import { startPageServer } from "./server.mjs";
import { within } from "./within.mjs";

const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const DIST_DIR = process.env.LINDEVAR_WEB_DIST ?? path.join(WEB_DIR, "dist");
export const CHROMIUM = process.env.LINDEVAR_CHROMIUM ?? "/usr/bin/chromium";

// The page's clock starts here in every test: 2030-01-15 09:00:00 in Moscow (UTC+3, no DST).
export const START_TIME = Date.parse("2030-01-15T06:00:00Z");
export const TIMEZONE = "Europe/Moscow";

// Real time a condition may take to come true (on a loaded machine); the page's own timers are fake
// and never wait.
const EVENTUALLY_MS = 10_000;
// One step of the page (a locator's wait, a navigation, a script run in it).
const STEP_MS = 15_000;
// A test or hook as a whole, above its waits; the runner bounds each file (browser/run.mjs).
const TEST_LIMIT_MS = 60_000;
const LAUNCH_MS = 30_000;

// Each suite test's options: a hung test fails on its own instead of taking its file's time. (A
// suite's timeout would bound the suite as a whole.)
export const TEST_LIMIT = { timeout: TEST_LIMIT_MS };

export const ok = (value = null) => ({ value });
export const fail = (error) => ({ error });
export const hold = () => ({ hold: true });
export const thrown = (message) => ({ thrown: message });

export function snapshot(status, { platform = "windows", clipboardWatching = true, ...rest } = {}) {
  const trustedIds = status === "trusted" || status === "revoked";
  return {
    status,
    platform,
    groupId: trustedIds ? "group-1" : null,
    deviceId: trustedIds ? "device-self" : null,
    clipboardWatching,
    ...rest,
  };
}

// What a trusted device with empty lists answers; a test replaces what it is about.
export function trustedDefaults(options) {
  return {
    state: ok(snapshot("trusted", options)),
    list_devices: ok([]),
    list_pending_pairings: ok([]),
    get_feed: ok({ items: [] }),
    take_shared_payload: ok({ text: null, files: [] }),
  };
}

// Retries `check` (which throws while its condition does not hold) until it passes; a check's own
// time counts against the wait.
export async function eventually(check, timeout = EVENTUALLY_MS) {
  const deadline = Date.now() + timeout;
  let failure;
  for (;;) {
    try {
      return await within(deadline - Date.now(), "a check", Promise.resolve().then(check));
    } catch (error) {
      // A check the deadline cut short says less than the failed one before it.
      if (!failure || !error.timedOut) failure = error;
    }
    if (Date.now() >= deadline) throw failure;
    await new Promise((resolve) => setTimeout(resolve, Math.min(15, deadline - Date.now())));
  }
}

class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.loads = 0;
    this.reset();
    // The page writes nothing to the console. Chromium's own entries there carry no arguments; of
    // those, only a policy violation counts (not, say, the failed request for /favicon.ico).
    page.on("console", (message) => {
      const own = message.args().length > 0;
      if (own || (message.type() === "error" && /Content Security Policy/i.test(message.text()))) {
        this.consoleMessages.push(`console.${message.type()}: ${message.text()}`);
      }
    });
    // An error the page leaves uncaught, such as one thrown while React renders: React then drops
    // the whole tree and the page goes blank.
    page.on("pageerror", (error) => this.pageErrors.push(`pageerror: ${error.message}`));
  }

  reset() {
    this.consoleMessages = [];
    this.pageErrors = [];
    // Set by a test that provokes a violation on purpose, after it has checked it.
    this.violationsExpected = false;
  }

  testId(id) {
    return this.page.getByTestId(id);
  }

  // page.evaluate has no time limit of its own.
  evaluate(fn, arg) {
    return within(STEP_MS, "a script in the page", this.page.evaluate(fn, arg));
  }

  // Calls of the program's own commands, in order; subscriptions left out.
  async calls() {
    const all = await this.evaluate(() => window.__fakeNative.calls());
    return all.filter((c) => c.kind !== "invoke" || !c.cmd.startsWith("plugin:")).map(({ cmd, args }) => ({ cmd, args }));
  }

  async allCalls() {
    return this.evaluate(() => window.__fakeNative.calls());
  }

  async callsOf(cmd) {
    return (await this.calls()).filter((c) => c.cmd === cmd);
  }

  // The command calls made after `mark` (a length of an earlier `calls()`).
  async callsSince(mark) {
    return (await this.calls()).slice(mark);
  }

  async callCount() {
    return (await this.calls()).length;
  }

  async push(cmd, ...outcomes) {
    await this.evaluate(([c, o]) => window.__fakeNative.push(c, o), [cmd, outcomes]);
  }

  async setDefault(cmd, outcome) {
    await this.evaluate(([c, o]) => window.__fakeNative.setDefault(c, o), [cmd, outcome]);
  }

  async release(cmd, outcome) {
    const released = await this.evaluate(([c, o]) => window.__fakeNative.release(c, o), [cmd, outcome]);
    assert.ok(released, `no held call of ${cmd} to release`);
    await this.settle();
  }

  async heldCount(cmd) {
    return this.evaluate((c) => window.__fakeNative.heldCount(c), cmd);
  }

  async waitHeld(cmd, count = 1) {
    await eventually(async () => assert.equal(await this.heldCount(cmd), count, `held calls of ${cmd}`));
  }

  async subscriptions() {
    return this.evaluate(() => window.__fakeNative.subscriptions());
  }

  // Waits until the page has subscribed to both events, then delivers `event` to it.
  async emit(event, payload = null) {
    await eventually(async () => {
      const events = (await this.subscriptions()).map((s) => s.event).sort();
      assert.deepEqual(events, ["clipboard-watching-changed", "device-event"]);
    });
    const delivered = await this.evaluate(([e, p]) => window.__fakeNative.emit(e, p), [event, payload]);
    assert.equal(delivered, 1, `subscriptions of ${event}`);
    await this.settle();
  }

  // Lets pending answers, their renders and effects run. Message-channel tasks are not faked by the
  // page clock, and React schedules its work on them as well.
  async settle(rounds = 8) {
    await this.evaluate(async (count) => {
      for (let i = 0; i < count; i += 1) {
        await new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      }
    }, rounds);
  }

  // Advances the page's fake clock, firing its timers, then lets the results arrive.
  async advance(ms) {
    await within(STEP_MS, "the page's timers", this.page.clock.runFor(ms));
    await this.settle();
  }

  // The page's own alert (inside its root), not the page host's connection line.
  async alertText() {
    const alerts = this.page.locator("#root").getByRole("alert");
    return (await alerts.count()) === 0 ? null : alerts.first().innerText();
  }

  // The page host's connection line, drawn by its transport outside the page's root.
  connectionLine() {
    return this.page.locator("body > .connection-line[role=alert]");
  }

  async lineText() {
    const lines = this.connectionLine();
    const count = await lines.count();
    assert.ok(count <= 1, `${count} connection lines`);
    return count === 0 ? null : lines.innerText();
  }

  async expectLine(text) {
    await eventually(async () => assert.equal(await this.lineText(), text));
  }

  async expectAlert(text) {
    await eventually(async () => assert.equal(await this.alertText(), text));
  }

  async violations() {
    const recorded = await this.evaluate(() => window.__fakeNative?.violations() ?? []).catch(() => []);
    return [...recorded.map((v) => JSON.stringify(v)), ...this.consoleMessages, ...this.pageErrors];
  }
}

// One Chromium, one page server and one browser tab for the whole test file (a new tab costs over
// a second); every test loads the page afresh into it, with its own native side, view size and
// a paused clock at START_TIME. A test that saw a Content-Security-Policy violation, a console
// message or an uncaught error fails when it ends.
export function useBrowser() {
  // `problems`: violations seen by the current test on the pages it has already left.
  const env = { browser: null, server: null, tab: null, used: false, problems: [] };

  // Collects the loaded page's violations before it is left.
  const harvest = async () => {
    const p = env.tab;
    if (env.used && !p.violationsExpected) env.problems.push(...(await p.violations()));
  };

  before(async () => {
    assert.ok(existsSync(path.join(DIST_DIR, "index.html")), `no built page in ${DIST_DIR}: run npm run build`);
    env.server = await startPageServer(DIST_DIR);
    env.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: LAUNCH_MS });
    const context = await env.browser.newContext({ locale: "ru-RU", timezoneId: TIMEZONE });
    const page = await context.newPage();
    // A missing element fails its test quickly; nothing the page does takes this long.
    page.setDefaultTimeout(STEP_MS);
    await page.clock.install({ time: START_TIME - 1_000 });
    await page.clock.pauseAt(START_TIME);
    // The init script takes the native side's set-up from the address of each load (see openPage).
    await page.addInitScript(`(${installFromAddress.toString()})(${installFakeNative.toString()})`);
    env.tab = new PageUnderTest(context, page);
  }, TEST_LIMIT);

  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  }, TEST_LIMIT);

  afterEach(async () => {
    if (!env.used) return;
    await harvest();
    env.used = false;
    const problems = env.problems.splice(0);
    // Leaves the page, so nothing of this test runs on while the next one sets up.
    await env.tab.page.goto("about:blank");
    assert.deepEqual(problems, [], "Content-Security-Policy violations, console messages and uncaught errors");
  }, TEST_LIMIT);

  // options: defaults / queues (command outcomes by command), host (install __LINDEVAR_NATIVE__
  // as well), width / height (view size).
  // Loads `address(loads)` afresh into the tab, `loads` counting every load so far.
  const load = async (address, { width = 1200, height = 900 } = {}) => {
    const p = env.tab;
    await harvest();
    p.reset();
    env.used = true;
    await p.page.setViewportSize({ width, height });
    await p.page.clock.setSystemTime(START_TIME);
    p.loads += 1;
    await p.page.goto(address(p.loads));
    await p.settle();
    return p;
  };

  env.openPage = async ({ defaults = {}, queues = {}, host = false, width, height } = {}) => {
    const config = encodeURIComponent(JSON.stringify({ defaults, queues, host }));
    // A new query makes every load a full one; the fragment carries the set-up.
    return load((loads) => `${env.server.origin}/?load=${loads}#${config}`, { width, height });
  };

  // The page as the page host serves it: the real transport script, launched with a fresh token
  // of the server's FakeHost, which answers calls from `answers`; `prepare` sets the host up
  // before the page loads.
  env.openHosted = async ({ answers = {}, prepare = () => {} } = {}) => {
    const host = env.server.host;
    host.reset(answers);
    prepare(host);
    const token = host.issueToken();
    return env.openLaunch(token);
  };

  // The hosted page from a launch URL with `token`, over the tab's storage of before.
  env.openLaunch = (token) => load((loads) => `${env.server.origin}/?hosted&load=${loads}#launch=${token}`);

  // The hosted page loaded again, without a launch: the transport goes by what the tab stored.
  env.reloadHosted = () => load((loads) => `${env.server.origin}/?hosted&load=${loads}`);

  return env;
}

// Runs in the page before its scripts: reads the set-up from the fragment, removes the fragment
// and the query again so the page sees its plain address, and installs the fake native side. A
// launch fragment is the transport's, which is then the page's native side.
function installFromAddress(install) {
  if (!location.hash || location.hash.startsWith("#launch=") || location.protocol !== "http:") return;
  const config = JSON.parse(decodeURIComponent(location.hash.slice(1)));
  history.replaceState(null, "", "/");
  install(config);
}
