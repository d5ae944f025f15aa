// The Windows program's page end to end: lindevar.exe under Wine serves its page on loopback and
// asks the system to open it; headless Chromium opens the URL it asked for. Against one stand-in
// device service and one lindevar-driver (memory store), the Windows device joins the driver's
// group through its page, receives a text onto the Wine clipboard, copies one from its feed, opens
// a second tab from the tray and exits from the tray, which both tabs are told of.
//
// usage: node wine-page.mjs --driver PATH --service PATH --exe LINDEVAR_EXE --helper HELPER_EXE
//                           --out DIR [--chromium PATH]
// Run it under tests/support/with_display.sh, with_wine_prefix.sh and with_url_catcher.sh: a
// display for the tray, a fresh prefix, and the URLs the program opens written to
// $LINDEVAR_OPENED_URLS instead of reaching a browser. Exits 77 (skipped) when the cross-built
// programs or wine are missing.

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

import {
  CODE_LABEL,
  NO_CODE,
  cardWith,
  checkWatched,
  evaluateIn,
  fail,
  nameField,
  openLaunchUrl,
  probePolicyWatch,
  progress,
  runScript,
  spawnChild,
  startDriver,
  startService,
  textOf,
  until,
  waitForWorkspace,
  withBrowser,
} from "./harness.mjs";

// Below the test's CTest limit (300 s) with room for its wrappers: the display's, the keyring's and
// the prefix's set-up (up to 111 s) before the run, and their cleanup (up to 45 s) after it.
const RUN_LIMIT_MS = 100_000;
const ENDED_LINE = "Эта страница отключена от Lindevar. Откройте её заново: пункт «Открыть» в меню значка Lindevar.";
const SKIPPED = 77;
const WINDOWS_NAME = "Windows-ПК";
const DRIVER_NAME = "Ноутбук";

const { values } = parseArgs({
  options: {
    driver: { type: "string" },
    service: { type: "string" },
    exe: { type: "string" },
    helper: { type: "string" },
    out: { type: "string" },
    chromium: { type: "string", default: process.env.LINDEVAR_CHROMIUM || "/usr/bin/chromium" },
  },
});

function onPath(program) {
  return (process.env.PATH ?? "").split(":").some((dir) => dir && existsSync(join(dir, program)));
}

// Wine's own prompts stay away (no Mono or Gecko installers); the wrappers' overrides still hold.
const wineEnv = {
  WINEDEBUG: "-all",
  WINEDLLOVERRIDES: ["mscoree,mshtml=", process.env.WINEDLLOVERRIDES].filter(Boolean).join(";"),
};

const hex = (text) => Buffer.from(text, "utf8").toString("hex");

// Runs lindevar_e2e_helper.exe and reads `count` lines of its output. Lines, not the end of the
// output: a wineserver it starts may hold the pipe open after it has gone.
async function helper(args, count, limit = 20_000) {
  const entry = spawnChild(`helper ${args[0]}`, "wine", [values.helper, ...args], wineEnv);
  const exited = new Promise((resolve) => entry.child.once("exit", (code) => resolve(code)));
  const lines = [];
  const reader = createInterface({ input: entry.child.stdout });
  reader.on("line", (line) => lines.push(line.replace(/\r$/, "")));
  const timer = (ms) => new Promise((resolve) => setTimeout(() => resolve("timeout"), ms));
  const code = await Promise.race([exited, timer(limit)]);
  if (code === "timeout") fail(`the helper's ${args[0]} did not end within ${limit} ms: ${entry.err}`);
  // Its last lines may come after its end is seen.
  await until(`the helper's ${args[0]} output`, () => (lines.length >= count ? true : undefined), 2_000, 20);
  reader.close();
  if (code !== 0) fail(`the helper's ${args[0]} failed (${code}): ${entry.err}`);
  return lines;
}

// The Wine clipboard: its text and whether it carries the program's transfer marker.
async function wineClipboard() {
  const [text, marker] = await helper(["read"], 2);
  if (!text?.startsWith("text=") || !marker?.startsWith("marker=")) fail(`the helper read ${text} ${marker}`);
  return { text: text === "text=-" ? null : Buffer.from(text.slice(5), "hex").toString("utf8"), marker: marker === "marker=1" };
}

async function clipboardHolds(what, text, marker) {
  return until(
    what,
    async () => {
      const now = await wineClipboard();
      return now.text === text && now.marker === marker ? now : undefined;
    },
    20_000,
    300,
  );
}

// The URLs the program asked the system to open so far.
function openedUrls() {
  return readFileSync(process.env.LINDEVAR_OPENED_URLS, "utf8").split("\n").filter(Boolean);
}

async function nthOpenedUrl(n, limit) {
  const url = await until(`URL ${n} the program asks to open`, () => openedUrls()[n - 1], limit, 200);
  if (!/^http:\/\/127\.0\.0\.1:\d+\/#launch=[0-9a-f]{64}$/.test(url)) fail(`the program opened ${url}`);
  return url;
}

// The catcher took the URL: no process but Wine's own winebrowser, on its way out, was handed the
// launch URL this run's program opened. Launch URLs of other programs on the machine (another
// driver's browser, say) are none of this run's business.
function checkNoBrowserStarted(url) {
  const token = new URL(url).hash.replace(/^#launch=/, "");
  if (!token) fail(`the program opened ${url}, which holds no launch token`);
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    let command;
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
    } catch {
      continue;  // gone meanwhile
    }
    if (command.includes(token) && !command.toLowerCase().includes("winebrowser"))
      fail(`a browser was started with the program's launch URL: ${command.replaceAll(token, "…")}`);
  }
}

async function flow(browser, driver, program, tabs) {
  progress.stage = "lindevar.exe asks the system to open its page";
  const firstUrl = await nthOpenedUrl(1, 40_000);
  checkNoBrowserStarted(firstUrl);
  console.log(`lindevar.exe opened ${firstUrl.replace(/launch=.*/, "launch=…")}`);

  progress.stage = "Chromium opens the launch URL and shows the pairing screen";
  const win = await openLaunchUrl(browser, { name: "Windows tab 1" }, firstUrl);
  tabs.push(win);
  await win.page.getByTestId("join-group").waitFor();

  progress.stage = "the driver creates a group and an invite";
  const group = await driver.control("POST", "/invoke/create_group", { name: DRIVER_NAME });
  if (!group.groupId) fail(`create_group answered ${JSON.stringify(group)}`);
  const invite = await driver.control("POST", "/invoke/issue_invite", {});
  if (!invite.code) fail(`issue_invite answered ${JSON.stringify(invite)}`);

  progress.stage = "the Windows page joins with the invite code";
  await win.page.getByLabel(CODE_LABEL).fill(invite.code);
  await nameField(win.page, "join-group").fill(WINDOWS_NAME);
  await win.page.getByTestId("join-group").click();
  const verification = await until("the Windows page's verification code", async () => {
    const text = await textOf(win.page.getByTestId("pairing-verification"));
    return text && text !== NO_CODE ? text : undefined;
  });

  progress.stage = "the driver approves the request with the same code";
  const request = await until("the Windows device's pairing request at the driver", async () => {
    const pending = await driver.control("POST", "/invoke/list_pending_pairings", {});
    return pending.find((r) => r.name === WINDOWS_NAME);
  });
  if (request.verificationCode !== verification)
    fail(`the driver sees code ${request.verificationCode}, the Windows page ${verification}`);
  await driver.control("POST", "/invoke/approve_pairing", { id: request.id });
  await waitForWorkspace("the Windows page", win.page, WINDOWS_NAME, [DRIVER_NAME]);

  // Also the sign that the Windows device watches its clipboard: a text sent before its first look
  // at the feed would count as old and stay off its clipboard.
  progress.stage = "another Windows program copies a text; it reaches the driver's feed";
  const captured = `скопировано в Wine ${Date.now()}`;
  await helper(["set", hex(captured)], 1);
  await until(
    "the Wine clipboard's text in the driver's feed",
    async () => {
      const feed = await driver.control("POST", "/invoke/get_feed", {});
      return feed.items.some((item) => item.text === captured) ? true : undefined;
    },
    20_000,
    300,
  );

  progress.stage = "a text from the driver reaches the Windows feed and the Wine clipboard";
  const sent = `С ноутбука ${Date.now()}`;
  await driver.control("POST", "/invoke/send_text", { text: sent });
  await until("the driver's text in the Windows feed", async () => {
    const texts = await cardWith(win.page, sent).locator("pre").allTextContents();
    return texts.includes(sent) ? true : undefined;
  });
  await clipboardHolds("the driver's text on the Wine clipboard, with its marker", sent, true);

  progress.stage = "the Windows page's copy button puts the feed's text back on the Wine clipboard";
  const other = `другая программа ${Date.now()}`;
  await helper(["set", hex(other)], 1);
  await clipboardHolds("another program's text on the Wine clipboard", other, false);
  await cardWith(win.page, sent).getByTestId("text-copy").click();
  await clipboardHolds("the copied text on the Wine clipboard, with its marker", sent, true);
  await win.page.screenshot({ path: join(values.out, "windows-page.png"), fullPage: true });

  progress.stage = "the tray's open item opens a fresh launch URL, which gets the page in a new session";
  await helper(["open-tray", "10000"], 1);
  const secondUrl = await nthOpenedUrl(2, 15_000);
  if (secondUrl === firstUrl) fail("the tray opened the first launch URL again");
  checkNoBrowserStarted(secondUrl);
  const again = await openLaunchUrl(browser, { name: "Windows tab 2" }, secondUrl);
  tabs.push(again);
  await waitForWorkspace("the second tab", again.page, WINDOWS_NAME, [DRIVER_NAME]);
  await cardWith(again.page, sent).first().waitFor();
  if (openedUrls().length !== 2) fail(`the program opened ${openedUrls().length} URLs, not 2`);

  progress.stage = "the pages saw no policy violation and no uncaught error";
  checkWatched(tabs);
  progress.stage = "the policy watch sees a blocked image";
  await probePolicyWatch(again);

  progress.stage = "the tray's exit item ends lindevar.exe with code 0";
  await helper(["exit-tray", "10000"], 1);
  const code = await Promise.race([program.exited, new Promise((resolve) => setTimeout(() => resolve("timeout"), 15_000))]);
  if (code !== 0) fail(`lindevar.exe ended with ${code}`);

  progress.stage = "the program said goodbye to both tabs, which say they are cut off";
  for (const tab of [win, again]) {
    await tab.page.locator("body > .connection-line", { hasText: ENDED_LINE }).waitFor({ timeout: 5_000 });
    if ((await evaluateIn(tab.page, () => sessionStorage.length)) !== 0) fail(`${tab.name} kept a credential`);
  }
}

async function main() {
  if (!values.driver || !values.service || !values.out || !values.exe || !values.helper)
    fail("usage: node wine-page.mjs --driver PATH --service PATH --exe PATH --helper PATH --out DIR [--chromium PATH]");
  if (!ownPrefix || !process.env.LINDEVAR_OPENED_URLS || !process.env.DISPLAY)
    fail("run under tests/support/with_display.sh, with_wine_prefix.sh and with_url_catcher.sh");
  mkdirSync(values.out, { recursive: true });

  progress.stage = "starting the service, the driver and lindevar.exe";
  const apiUrl = await startService(values.service);
  const driver = await startDriver("driver", values.driver, apiUrl);
  const entry = spawnChild("lindevar.exe", "wine", [values.exe], { ...wineEnv, LINDEVAR_DEVICE_API_URL: apiUrl });
  const program = { exited: new Promise((resolve) => entry.child.once("exit", (code) => resolve(code))) };
  const tabs = [];
  await withBrowser(values.chromium, tabs, (browser) => flow(browser, driver, program, tabs));
  console.log(`passed; screenshot in ${join(values.out, "windows-page.png")}`);
}

if (!values.exe || !values.helper || !existsSync(values.exe) || !existsSync(values.helper)) {
  console.log("SKIPPED: the cross-built lindevar.exe and lindevar_e2e_helper.exe are missing (build the mingw preset)");
  process.exit(SKIPPED);
}
if (!onPath("wine") || !onPath("wineserver")) {
  console.log("SKIPPED: wine is not installed");
  process.exit(SKIPPED);
}
// Every program of the run's own prefix ends with the run, Wine's own included; without one (the
// run was started outside its wrappers) there is nothing of the run's to end.
const ownPrefix = process.env.WINEPREFIX === process.env.LINDEVAR_OWN_WINE_PREFIX ? process.env.WINEPREFIX : undefined;
await runScript(main, RUN_LIMIT_MS, () => {
  if (ownPrefix) spawnSync("wineserver", ["-k"], { stdio: "ignore", timeout: 10_000 });
});
