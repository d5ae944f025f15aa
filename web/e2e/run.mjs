// The page end to end: one stand-in device service, two lindevar-driver processes (memory stores)
// and each driver's page in headless Chromium, opened through a launch URL of the driver's page
// host as the Windows program opens it in the user's browser. Device A creates a group, B joins with
// the invite code, A approves, A's bridge is cut and comes back by itself, A sends a text and B
// copies it onto its clipboard, and a text whose answer the service holds back survives a cut of
// A's bridge. Any Content-Security-Policy violation fails the run.
//
// usage: node run.mjs --driver PATH --service PATH --out DIR [--chromium PATH]
// (the browser may also be named by LINDEVAR_CHROMIUM; default /usr/bin/chromium)

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

import {
  CODE_LABEL,
  NO_CODE,
  STEP_LIMIT_MS,
  TEXT_PLACEHOLDER,
  cardWith,
  checkWatched,
  evaluateIn,
  fail,
  nameField,
  openLaunchUrl,
  probePolicyWatch,
  progress,
  runScript,
  startDriver,
  startService,
  textOf,
  until,
  waitForWorkspace,
  withBrowser,
} from "./harness.mjs";

const RUN_LIMIT_MS = 90_000;
const OPENING = "Открываем приложение…";
const ENDED_LINE = "Эта страница отключена от Lindevar. Откройте её заново: пункт «Открыть» в меню значка Lindevar.";
const NARROW = { width: 700, height: 1000 };
// The service answers a text this long after it has taken it, so that a cut can fall in between.
const TEXT_ANSWER_DELAY_MS = 3000;

// A browser page on one driver, watched for policy violations and script errors.
async function openDevice(browser, driver) {
  const { url } = await driver.control("POST", "/page/launch");
  const watched = await openLaunchUrl(browser, driver, url);
  return { ...watched, launchUrl: url };
}

// A used launch URL in a new tab shows the page, which the host refuses: the transport's line says
// the page is cut off, the page stays on its opening screen and shows nothing of the group, and the
// tab keeps no credential, so a reload shows the same.
async function staleLaunch(browser, device) {
  const context = await browser.newContext({ locale: "ru-RU" });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_LIMIT_MS);
    const answer = await page.goto(device.launchUrl);
    if (answer?.status() !== 200) fail(`a used launch URL got ${answer?.status()}`);
    for (const load of ["the used launch URL", "its reload"]) {
      if (load !== "the used launch URL") await page.reload();
      await page.getByText(ENDED_LINE).waitFor();
      if ((await page.getByText(OPENING).count()) !== 1) fail(`${load} got past the opening screen`);
      if ((await evaluateIn(page, () => sessionStorage.length)) !== 0) fail(`${load} left a credential in the tab`);
    }
  } finally {
    await context.close();
  }
}

// Each device's page shows each of `texts` on exactly one card: the send's answer and the feed's
// re-read that the service's event brings can reach the sender's page in either order.
async function expectOneCardEach(devices, texts) {
  for (const device of devices) {
    const shown = await device.page.getByTestId("feed").locator("article pre").allTextContents();
    for (const text of texts) {
      const count = shown.filter((t) => t === text).length;
      if (count !== 1) fail(`${device.name}'s page shows ${count} cards of ${JSON.stringify(text)}`);
    }
  }
}

async function flow(a, b, out) {
  progress.stage = "A creates a group";
  await a.page.getByTestId("create-group").waitFor();
  await a.page.screenshot({ path: join(out, "pairing.png"), fullPage: true });
  await nameField(a.page, "create-group").fill("Ноутбук");
  await a.page.getByTestId("create-group").click();
  const code = await textOf(a.page.getByTestId("pairing-code"));
  if (!code) fail("A shows an empty invite code");
  console.log(`A created a group; invite code ${code}`);

  progress.stage = "B joins with the invite code";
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

  progress.stage = "A sees B's request with the same code, which closes the invite dialog, and approves it";
  const pending = a.page.getByTestId("pairing-verification");
  const shown = await textOf(pending);
  if (shown !== verification) fail(`A shows verification code ${shown}, B ${verification}`);
  await a.page.getByTestId("pairing-code").waitFor({ state: "hidden" });
  await a.page.getByTestId("pairing-approve").click();

  progress.stage = "both show the workspace with both devices, each marking itself";
  await waitForWorkspace(a.name, a.page, "Ноутбук", ["Телефон"]);
  await waitForWorkspace(b.name, b.page, "Телефон", ["Ноутбук"]);
  if ((await a.page.getByTestId("pairing-approve").count()) !== 0) fail("A still shows the pairing request");
  console.log("both devices are in the group");

  progress.stage = "B's tab reloads and keeps working with the secret it keeps for itself";
  await b.page.reload();
  await waitForWorkspace(b.name, b.page, "Телефон", ["Ноутбук"]);

  progress.stage = "A's bridge is cut from the host's side and comes back without a reload";
  const navigations = await evaluateIn(a.page, () => performance.getEntriesByType("navigation").length);
  const reconnected = a.page.waitForEvent("websocket");
  await a.control("POST", "/page/cut");
  const socket = await reconnected;
  // The host's challenge on the new connection.
  await socket.waitForEvent("framereceived", { timeout: STEP_LIMIT_MS });
  await waitForWorkspace(a.name, a.page, "Ноутбук", ["Телефон"]);
  // The page host's line, if the cut lasted long enough to show it, goes with the new session.
  await a.page.locator("body > .connection-line").waitFor({ state: "detached" });
  if ((await evaluateIn(a.page, () => performance.getEntriesByType("navigation").length)) !== navigations)
    fail("A's tab was reloaded");

  progress.stage = "A sends a text from the same tab; both feeds show it";
  const text = `Привет из браузера ${Date.now()}\nвторая строка`;
  await a.page.getByPlaceholder(TEXT_PLACEHOLDER).fill(text);
  await a.page.getByTestId("text-send").click();
  for (const device of [a, b]) {
    await until(`the text in ${device.name}'s feed`, async () => {
      const texts = await cardWith(device.page, "Привет из браузера").locator("pre").allTextContents();
      return texts.includes(text) ? true : undefined;
    });
  }
  // Emptied by the send's answer, which the service holds back.
  await until("A's composer emptied", async () =>
    (await a.page.getByPlaceholder(TEXT_PLACEHOLDER).inputValue()) === "" ? true : undefined,
  );
  await expectOneCardEach([a, b], [text]);
  progress.stage = "B copies the text onto its clipboard, with its marker";
  await cardWith(b.page, "Привет из браузера").getByTestId("text-copy").click();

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

  progress.stage = "a text whose answer is on its way when A's bridge is cut is sent once and shown sent";
  const late = `Через обрыв ${Date.now()}`;
  const itemsWith = async (device, wanted) =>
    (await device.control("POST", "/invoke/get_feed", {})).items.filter((i) => i.text === wanted).length;
  await a.page.getByPlaceholder(TEXT_PLACEHOLDER).fill(late);
  await a.page.getByTestId("text-send").click();
  // The service has the text once B's feed does; its answer to A is still held back.
  await until("the late text at the service", async () => ((await itemsWith(b, late)) > 0 ? true : undefined));
  const resumed = a.page.waitForEvent("websocket");
  await a.control("POST", "/page/cut");
  await resumed;
  await until("the late text in A's feed", async () => {
    const texts = await cardWith(a.page, "Через обрыв").locator("pre").allTextContents();
    return texts.includes(late) ? true : undefined;
  });
  await until("A's composer emptied by the answer", async () =>
    (await a.page.getByPlaceholder(TEXT_PLACEHOLDER).inputValue()) === "" ? true : undefined,
  );
  // Long enough for a failure or a second send to show.
  await a.page.waitForTimeout(1000);
  if ((await a.page.locator("[role=alert].error").count()) !== 0)
    fail(`A shows a failure: ${await a.page.locator("[role=alert].error").first().textContent()}`);
  for (const device of [a, b]) {
    const count = await itemsWith(device, late);
    if (count !== 1) fail(`${device.name}'s feed holds the late text ${count} times`);
  }
  await until("the late text in B's feed", async () => {
    const texts = await cardWith(b.page, "Через обрыв").locator("pre").allTextContents();
    return texts.includes(late) ? true : undefined;
  });
  await expectOneCardEach([a, b], [text, late]);
  console.log("the text sent across the cut reached the service once and shows as sent, on one card");

  progress.stage = "the workspace wide (side by side) and narrow (devices panel on top)";
  const layout = async (page) => {
    const panel = await page.locator(".workspace > .side-panel").boundingBox();
    const feedColumn = await page.locator(".workspace > .feed-column").boundingBox();
    if (!panel || !feedColumn) fail("the workspace lacks its feed column or devices panel");
    return { panel, feedColumn };
  };
  const wide = await layout(a.page);
  if (!(wide.panel.x >= wide.feedColumn.x + wide.feedColumn.width)) fail("wide: the devices panel is not on the right");
  await expectOneCardEach([a, b], [text, late]);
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

  const apiUrl = await startService(values.service, ["--slow", `POST /v1/transfers/text=${TEXT_ANSWER_DELAY_MS}`]);
  const drivers = await Promise.all(["A", "B"].map((name) => startDriver(name, values.driver, apiUrl)));
  const devices = [];
  await withBrowser(values.chromium, devices, async (browser) => {
    progress.stage = "opening the pages";
    for (const driver of drivers) devices.push(await openDevice(browser, driver));
    await flow(devices[0], devices[1], values.out);
    progress.stage = "the run's policy violations and uncaught errors";
    checkWatched(devices);
    progress.stage = "the policy watch sees a blocked image";
    await probePolicyWatch(devices[0]);
    progress.stage = "a used launch URL opens the page without the program";
    await staleLaunch(browser, devices[0]);
  });
  console.log(`passed; screenshots in ${values.out}`);
}

await runScript(main, RUN_LIMIT_MS);
