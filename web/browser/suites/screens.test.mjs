// Which screen the page shows for each answer of the start-up read, and what each screen holds.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, fail, hold, ok, snapshot, trustedDefaults, TEST_LIMIT, useBrowser } from "../harness.mjs";
import {
  FILE_ITEM, PHONE, REQUEST, SELF, STARTUP_FAILURE, TEXT_ITEM, cardTexts, openPairing, openTrusted,
} from "../fixtures.mjs";

const WAITING_LINE = "Сравните этот код на обоих устройствах.";
const HELP =
  "На первом устройстве откройте «Общий буфер», найдите запрос подключения, сравните проверочный код и нажмите «Подтвердить». Это окно обновится автоматически.";
const WATCHING_ON =
  "Синхронизация текста включена: копируйте на одном устройстве и вставляйте на другом. Текст удаляется через 15 минут, если его не заменили.";
const WATCHING_OFF =
  "Синхронизация текста приостановлена. Новые копирования не отправляются и не принимаются автоматически.";

// One browser for the whole file.
const env = useBrowser();

describe("screens", () => {
  test("loading shows only its text, while the state read is open and after it failed", TEST_LIMIT, async () => {
    for (const outcome of [hold(), fail("NETWORK_UNAVAILABLE: offline")]) {
      const p = await env.openPage({ defaults: { state: outcome } });
      const main = p.page.locator("main.center");
      await eventually(async () => assert.equal(await main.innerText(), "Открываем приложение…"));
      assert.equal(await p.alertText(), null, JSON.stringify(outcome));
      assert.deepEqual(await p.calls(), [{ cmd: "state", args: {} }]);
    }
  });

  test("a failed start-up read shows its text once an event's read moves the page on", TEST_LIMIT, async () => {
    const p = await env.openPage({ queues: { state: [fail("NETWORK_UNAVAILABLE: offline")] }, defaults: { state: ok(snapshot("disconnected")) } });
    await p.emit("device-event", { type: "reconnected" });
    await p.page.getByTestId("create-group").waitFor();
    await p.expectAlert(STARTUP_FAILURE);
  });

  test("disconnected and revoked show the pairing screen and read nothing else", TEST_LIMIT, async () => {
    for (const status of ["disconnected", "revoked"]) {
      const p = await openPairing(env, { status });
      const shell = p.page.locator("main.pairing-shell");
      assert.equal(await shell.locator("h1").innerText(), "Передавайте текст и файлы между своими устройствами", status);
      assert.deepEqual(await shell.locator("h2").allInnerTexts(), ["Новая группа", "Подключиться"], status);
      assert.equal(await p.alertText(), null, status);
      await p.settle();
      assert.deepEqual(await p.calls(), [{ cmd: "state", args: {} }], status);
    }
  });

  test("waiting screen shows placeholder dots until the pairing status answers", TEST_LIMIT, async () => {
    const p = await env.openPage({ defaults: { state: ok(snapshot("pending")), pairing_status: hold() } });
    const code = p.testId("pairing-verification");
    await eventually(async () => assert.equal(await code.innerText(), "······"));
    assert.equal(await p.page.locator("main.center.card .eyebrow").textContent(), "Ожидаем подтверждение");
    assert.ok(await p.page.getByText(WAITING_LINE, { exact: true }).isVisible());
    assert.equal(await p.testId("pairing-confirmation-help").count(), 0);
    assert.ok(await p.testId("pairing-reset").isEnabled());
    assert.deepEqual(await p.calls(), [
      { cmd: "state", args: {} },
      { cmd: "pairing_status", args: {} },
    ]);
  });

  test("waiting screen follows the pairing status", TEST_LIMIT, async () => {
    const cases = [
      { pairing: { status: "pending", verificationCode: "731 904" }, code: "731 904", line: WAITING_LINE, help: true },
      { pairing: { status: "approved", verificationCode: "731904" }, code: "731904", line: WAITING_LINE, help: false },
      { pairing: { status: "rejected", verificationCode: "731904" }, code: "731904", line: "Запрос отклонён.", help: false },
      { pairing: { status: "expired", verificationCode: null }, code: "······", line: "Срок запроса истёк.", help: false },
      { pairing: { status: "pending" }, code: "······", line: WAITING_LINE, help: true },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c.pairing);
      const p = await env.openPage({ defaults: { state: ok(snapshot("pending")), pairing_status: ok(c.pairing) } });
      await eventually(async () => assert.equal(await p.testId("pairing-verification").innerText(), c.code, label));
      const card = p.page.locator("main.center.card");
      const paragraphs = await card.locator("p").allInnerTexts();
      assert.deepEqual(paragraphs, c.help ? [c.line, HELP] : [c.line], label);
      // An approval without bootstrap is not yet one: nothing reads the state again.
      await p.settle();
      assert.equal((await p.callsOf("state")).length, 1, label);
    }
  });

  test("a trusted device shows the main screen at once, and its lists when they arrive", TEST_LIMIT, async () => {
    const p = await env.openPage({
      defaults: { ...trustedDefaults(), list_devices: hold() },
      queues: { list_pending_pairings: [ok([REQUEST])], get_feed: [ok({ items: [TEXT_ITEM, FILE_ITEM] })] },
    });
    await eventually(async () => assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер"));
    await p.waitHeld("list_devices");
    assert.equal(await p.testId("feed").innerText(), "Здесь появятся актуальные передачи.");
    assert.equal(await p.testId("devices-list").locator("li").count(), 0);
    assert.equal(await p.page.getByText("Ждут подтверждения").count(), 0);

    await p.release("list_devices", ok([SELF, PHONE]));
    await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 2));
    assert.equal((await cardTexts(p)).length, 2);
    assert.equal(await p.testId("pairing-verification").innerText(), "482913");
    const calls = await p.calls();
    assert.deepEqual(calls[0], { cmd: "state", args: {} });
    assert.deepEqual(calls.slice(1).map((c) => c.cmd).sort(), ["get_feed", "list_devices", "list_pending_pairings"]);
    // The feed is read without a cursor key at all.
    for (const c of calls.slice(1)) assert.deepEqual(c.args, {}, c.cmd);
  });

  test("a trusted device whose refresh fails shows the start-up text and empty lists", TEST_LIMIT, async () => {
    const p = await env.openPage({ defaults: { ...trustedDefaults(), get_feed: fail("UNAUTHORIZED: revoked"), list_devices: ok([SELF]) } });
    await p.expectAlert(STARTUP_FAILURE);
    assert.equal(await p.testId("devices-list").locator("li").count(), 0);
    assert.equal(await p.testId("feed").innerText(), "Здесь появятся актуальные передачи.");
  });

  test("a start-up refresh with a list of the wrong shape fails like any other: start-up text, empty lists", TEST_LIMIT, async () => {
    const cases = [
      { name: "feed items null", answers: { get_feed: ok({ items: null }) } },
      { name: "devices an object", answers: { list_devices: ok({ [SELF.id]: SELF }) } },
      { name: "a file transfer's files null", answers: { get_feed: ok({ items: [TEXT_ITEM, { ...FILE_ITEM, files: null }] }) } },
      { name: "pairing requests an object", answers: { list_pending_pairings: ok({ 0: REQUEST }) } },
    ];
    for (const c of cases) {
      const p = await env.openPage({
        defaults: {
          ...trustedDefaults(),
          list_devices: ok([SELF]),
          list_pending_pairings: ok([REQUEST]),
          get_feed: ok({ items: [TEXT_ITEM] }),
          ...c.answers,
        },
      });
      await p.expectAlert(STARTUP_FAILURE);
      assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер", c.name);
      assert.equal(await p.testId("devices-list").locator("li").count(), 0, c.name);
      assert.equal(await p.page.getByText("Ждут подтверждения").count(), 0, c.name);
      assert.equal(await p.testId("feed").innerText(), "Здесь появятся актуальные передачи.", c.name);
      assert.deepEqual(p.pageErrors, [], c.name);
    }
  });

  test("the platform decides the watching toggle, the status line and the file panel", TEST_LIMIT, async () => {
    const cases = [
      { platform: "windows", watching: true, toggle: "Приостановить буфер", status: WATCHING_ON, files: true },
      { platform: "windows", watching: false, toggle: "Продолжить буфер", status: WATCHING_OFF, files: true },
      { platform: "android", watching: true, toggle: null, status: null, files: true },
      { platform: "linux", watching: true, toggle: null, status: null, files: false },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c);
      const p = await openTrusted(env, { platform: c.platform, clipboardWatching: c.watching });
      const toggle = p.testId("clipboard-watching");
      const status = p.testId("clipboard-status");
      assert.equal((await toggle.count()) ? await toggle.innerText() : null, c.toggle, label);
      assert.equal((await status.count()) ? await status.innerText() : null, c.status, label);
      assert.equal(await p.testId("file-pick").count(), c.files ? 1 : 0, label);
      assert.deepEqual(await p.page.locator("header.topbar .row button").allInnerTexts(),
        [...(c.toggle ? [c.toggle] : []), "Подключить устройство", "Выйти"], label);
      // The composer is there whatever the platform.
      assert.equal(await p.testId("text-send").count(), 1, label);
      assert.equal(await p.alertText(), null, label);
    }
  });

  test("the workspace shows devices, requests and cards as received", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { pending: [REQUEST, { id: "request-2", verificationCode: "000111" }] });
    const devices = p.testId("devices-list").locator("li");
    assert.deepEqual(await devices.locator("small").allInnerTexts(), ["windows · это устройство", "android"]);
    assert.deepEqual(await devices.locator("strong").allInnerTexts(), ["Рабочий ПК", "Телефон"]);
    assert.deepEqual(
      await devices.locator(".presence").evaluateAll((dots) => dots.map((d) => [d.className, d.getAttribute("aria-label")])),
      [["presence online", "В сети"], ["presence", "Не в сети"]],
    );
    // Only the other device can be revoked.
    assert.equal(await devices.nth(0).getByTestId("device-revoke").count(), 0);
    assert.equal(await devices.nth(1).getByTestId("device-revoke").innerText(), "Отключить");
    assert.deepEqual(await p.testId("pairing-verification").allInnerTexts(), ["482913", "000111"]);

    const text = p.page.locator("article", { has: p.testId("text-copy") });
    assert.equal(await text.locator("pre").textContent(), TEXT_ITEM.text);
    assert.equal(await text.locator("header strong").innerText(), "Телефон");
    // Local time of day in the page's default locale (ru-RU, Moscow).
    assert.equal(await text.locator("header time").innerText(), "08:58:07");
    const files = p.testId("file-transfer");
    assert.equal(await files.getByTestId("text-copy").count(), 0);
    assert.deepEqual(await files.locator("li small").allInnerTexts(), ["1.3 КиБ", "1.0 МиБ"]);
    assert.deepEqual(await files.locator("li strong").allInnerTexts(), ["отчёт.pdf", "photo.jpg"]);
    assert.equal(await files.getByTestId("file-download").count(), 2);
  });

  test("any kind other than text is shown as a file card", TEST_LIMIT, async () => {
    const odd = { ...FILE_ITEM, id: "odd", kind: "Text", files: [{ id: "x", name: "x.bin", size: 0 }] };
    const p = await openTrusted(env, { items: [odd] });
    assert.equal(await p.testId("file-transfer").count(), 1);
    assert.equal(await p.testId("text-copy").count(), 0);
    assert.equal(await p.testId("file-transfer").locator("small").innerText(), "0 Б");
  });
});
