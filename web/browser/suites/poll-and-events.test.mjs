// The pairing poll on the page's own clock, and what the two native events make the page read.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, fail, hold, ok, snapshot, trustedDefaults, TEST_LIMIT, useBrowser } from "../harness.mjs";
import {
  CODE_TEXTS, DEFAULT_FALLBACK, FILE_ITEM, INVITE, PHONE, REQUEST, SELF, TEXT_ITEM, button, cardTexts, openPairing,
  openTrusted, pairingForms, sentTextItem,
} from "../fixtures.mjs";

const PERIOD = 2_000;
const WAITING = { status: "pending", verificationCode: "123456" };
const APPROVED = { status: "approved", verificationCode: "123456", bootstrap: { groupId: "group-1", device: { id: "device-self" } } };
const LISTS = ["get_feed", "list_devices", "list_pending_pairings"];

async function openWaiting(env, { defaults = {}, queues = {} } = {}) {
  const p = await env.openPage({ defaults: { state: ok(snapshot("pending")), pairing_status: ok(WAITING), ...defaults }, queues });
  await eventually(async () => assert.equal(await p.testId("pairing-verification").innerText(), "123456"));
  return p;
}

const statusCalls = async (p) => (await p.callsOf("pairing_status")).length;

// One browser for the whole file.
const env = useBrowser();

describe("pairing poll", () => {
  test("asks every 2,000 ms, the first time one period after the screen appeared, without waiting for an answer", TEST_LIMIT, async () => {
    const p = await openWaiting(env);
    assert.equal(await statusCalls(p), 1, "the start-up read");
    await p.advance(PERIOD - 1);
    assert.equal(await statusCalls(p), 1);
    await p.advance(1);
    assert.equal(await statusCalls(p), 2);
    await p.advance(PERIOD);
    assert.equal(await statusCalls(p), 3);
    await p.setDefault("pairing_status", hold());
    await p.advance(PERIOD);
    await p.advance(PERIOD);
    assert.equal(await p.heldCount("pairing_status"), 2, "ticks overlap an unanswered one");
    // Every tick asks with no arguments and nothing else is read while nothing changes.
    const calls = await p.calls();
    assert.deepEqual(calls.map((c) => c.cmd), ["state", ...Array(5).fill("pairing_status")]);
    for (const c of calls) assert.deepEqual(c.args, {});
  });

  test("starts after a join, one period after the waiting screen appeared", TEST_LIMIT, async () => {
    const p = await openPairing(env, {
      defaults: { join_group: ok(WAITING), pairing_status: ok(WAITING) },
      queues: { state: [ok(snapshot("disconnected")), ok(snapshot("pending"))] },
    });
    await p.advance(3 * PERIOD); // no poll on the pairing screen
    const { join } = pairingForms(p);
    await join.getByLabel("Код приглашения").fill("CODE");
    await join.getByLabel("Имя этого устройства").fill("ПК");
    await p.testId("join-group").click();
    await p.testId("pairing-verification").waitFor();
    await p.settle();
    assert.equal(await statusCalls(p), 0);
    await p.advance(PERIOD - 1);
    assert.equal(await statusCalls(p), 0);
    await p.advance(1);
    assert.equal(await statusCalls(p), 1);
  });

  test("an approval with bootstrap reads the state and the lists, shows the workspace and stops", TEST_LIMIT, async () => {
    const p = await openWaiting(env, {
      defaults: { ...trustedDefaults(), state: ok(snapshot("trusted")), pairing_status: ok(APPROVED) },
      queues: { state: [ok(snapshot("pending"))], pairing_status: [ok(WAITING)] },
    });
    const mark = await p.callCount();
    await p.advance(PERIOD);
    await eventually(async () => {
      const calls = (await p.callsSince(mark)).map((c) => c.cmd);
      assert.deepEqual(calls.slice(0, 2), ["pairing_status", "state"]);
      assert.deepEqual(calls.slice(2).sort(), LISTS);
    });
    await p.testId("devices-list").waitFor({ state: "attached" });
    await p.advance(3 * PERIOD);
    assert.equal(await statusCalls(p), 2);
  });

  test("only a present bootstrap counts as an approval", TEST_LIMIT, async () => {
    const cases = [
      { bootstrap: undefined, approves: false },
      { bootstrap: null, approves: false },
      { bootstrap: false, approves: false },
      { bootstrap: 0, approves: false },
      { bootstrap: "", approves: false },
      { bootstrap: {}, approves: true },
      { bootstrap: "token", approves: true },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c);
      const p = await openWaiting(env, {
        defaults: { pairing_status: ok({ ...WAITING, status: "approved", bootstrap: c.bootstrap }) },
        queues: { pairing_status: [ok(WAITING)] },
      });
      await p.advance(PERIOD);
      await eventually(async () => assert.equal((await p.callsOf("state")).length, c.approves ? 2 : 1, label));
      await p.settle();
      assert.equal((await p.callsOf("state")).length, c.approves ? 2 : 1, label);
    }
  });

  test("rejected and expired go on polling; reconnecting stops it", TEST_LIMIT, async () => {
    const p = await openWaiting(env, {
      defaults: { pairing_status: ok({ status: "rejected", verificationCode: "123456" }), logout: ok(null) },
      queues: { state: [ok(snapshot("pending")), ok(snapshot("disconnected"))] },
    });
    await p.push("pairing_status", ok({ status: "expired", verificationCode: "123456" }));
    await p.advance(PERIOD);
    await eventually(async () => assert.ok(await p.page.getByText("Срок запроса истёк.").isVisible()));
    await p.advance(PERIOD);
    await eventually(async () => assert.ok(await p.page.getByText("Запрос отклонён.").isVisible()));
    assert.equal(await statusCalls(p), 3);
    await p.testId("pairing-reset").click();
    await p.testId("create-group").waitFor();
    await p.advance(3 * PERIOD);
    assert.equal(await statusCalls(p), 3);
  });

  test("a failing tick shows its text and the poll goes on; a later good tick leaves the text", TEST_LIMIT, async () => {
    const p = await openWaiting(env, { queues: { pairing_status: [ok(WAITING), fail("RATE_LIMITED: Too many (retry in 30s)")] } });
    await p.advance(PERIOD);
    await p.expectAlert(CODE_TEXTS.RATE_LIMITED);
    await p.advance(PERIOD);
    assert.equal(await statusCalls(p), 3);
    assert.equal(await p.alertText(), CODE_TEXTS.RATE_LIMITED);
  });
});

describe("content shared into the app", () => {
  const SHARE_FAILURE = "Не удалось отправить содержимое из меню «Поделиться». Повторим автоматически.";

  test("on android a pass runs at once and every 2,000 ms; after a failure only the rest is sent", TEST_LIMIT, async () => {
    const shared = { text: "из другого приложения", files: [{ sourceId: "shared-1", name: "a.png", size: 5 }] };
    const p = await openTrusted(env, {
      platform: "android",
      defaults: {
        send_text: ok(sentTextItem("shared-text", shared.text)),
        send_files: ok({ ...FILE_ITEM, id: "shared-files" }),
      },
      queues: { take_shared_payload: [ok(shared)], send_files: [fail("NETWORK_UNAVAILABLE: offline")] },
    });
    const shareCalls = async () => (await p.calls()).filter((c) => ["take_shared_payload", "send_text", "send_files"].includes(c.cmd));
    await p.expectAlert(SHARE_FAILURE);
    assert.deepEqual(await shareCalls(), [
      { cmd: "take_shared_payload", args: {} },
      { cmd: "send_text", args: { text: shared.text, ttlSeconds: 900 } },
      { cmd: "send_files", args: { sourceIds: ["shared-1"], ttlSeconds: 180 } },
    ]);
    await p.advance(PERIOD);
    await eventually(async () => assert.equal(await p.alertText(), null));
    assert.deepEqual((await shareCalls()).slice(3), [{ cmd: "send_files", args: { sourceIds: ["shared-1"], ttlSeconds: 180 } }]);
    assert.equal(await p.testId("feed").locator("article").count(), 4);
    await p.advance(PERIOD);
    assert.deepEqual((await shareCalls()).slice(4), [{ cmd: "take_shared_payload", args: {} }]);
  });

  test("on windows nothing is taken", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { platform: "windows" });
    await p.advance(3 * PERIOD);
    assert.deepEqual(await p.callsOf("take_shared_payload"), []);
  });
});

describe("native events", () => {
  test("a device event re-reads the state, then the three lists, and replaces them", TEST_LIMIT, async () => {
    const p = await openTrusted(env);
    await p.setDefault("list_devices", ok([SELF]));
    await p.setDefault("list_pending_pairings", ok([REQUEST]));
    await p.setDefault("get_feed", ok({ items: [] }));
    const mark = await p.callCount();
    await p.emit("device-event", { type: "feed.changed" });
    await eventually(async () => {
      const calls = await p.callsSince(mark);
      assert.deepEqual(calls[0], { cmd: "state", args: {} });
      assert.deepEqual(calls.slice(1).map((c) => c.cmd).sort(), LISTS);
    });
    await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 1));
    assert.equal(await p.testId("pairing-verification").innerText(), REQUEST.verificationCode);
    assert.equal(await p.testId("feed").innerText(), "Здесь появятся актуальные передачи.");
  });

  test("a list that names an id twice shows its first entry; a later list is shown exactly", TEST_LIMIT, async () => {
    const laterPhone = { ...PHONE, name: "Второй телефон" };
    const laterText = { ...TEXT_ITEM, text: "позже" };
    const p = await openTrusted(env, {
      devices: [SELF, PHONE, laterPhone, SELF],
      pending: [REQUEST, { ...REQUEST, verificationCode: "000000" }],
      items: [TEXT_ITEM, FILE_ITEM, laterText, TEXT_ITEM],
    });
    const shown = async () => ({
      devices: await p.testId("devices-list").locator("li strong").allInnerTexts(),
      codes: await p.page.locator(".pending b").allInnerTexts(),
      cards: (await cardTexts(p)).length,
    });
    await eventually(async () =>
      assert.deepEqual(await shown(), { devices: [SELF.name, PHONE.name], codes: [REQUEST.verificationCode], cards: 2 }));
    assert.ok((await cardTexts(p))[0].includes("первая строка"));
    await p.setDefault("list_devices", ok([PHONE]));
    await p.setDefault("list_pending_pairings", ok([]));
    await p.setDefault("get_feed", ok({ items: [FILE_ITEM] }));
    await p.emit("device-event", { type: "feed.changed" });
    await eventually(async () => assert.deepEqual(await shown(), { devices: [PHONE.name], codes: [], cards: 1 }));
  });

  test("a refresh with a list of the wrong shape fails as a whole and the workspace stays as it was", TEST_LIMIT, async () => {
    // The other two answers of each refresh are good and new, so any of them applied would show.
    const fresh = {
      list_devices: ok([{ ...SELF, name: "Новое имя" }]),
      list_pending_pairings: ok([]),
      get_feed: ok({ items: [sentTextItem("fresh", "новая передача")] }),
    };
    const cases = [
      { name: "feed items null", cmd: "get_feed", answer: { items: null } },
      { name: "feed items an object", cmd: "get_feed", answer: { items: { 0: TEXT_ITEM } } },
      { name: "feed answer null", cmd: "get_feed", answer: null },
      { name: "a feed item null", cmd: "get_feed", answer: { items: [TEXT_ITEM, null] } },
      { name: "a file transfer's files null", cmd: "get_feed", answer: { items: [TEXT_ITEM, { ...FILE_ITEM, files: null }] } },
      { name: "a file transfer's files an object", cmd: "get_feed", answer: { items: [{ ...FILE_ITEM, files: { a: FILE_ITEM.files[0] } }] } },
      { name: "a file transfer's file null", cmd: "get_feed", answer: { items: [{ ...FILE_ITEM, files: [null] }] } },
      { name: "devices an object", cmd: "list_devices", answer: { [SELF.id]: SELF, [PHONE.id]: PHONE } },
      { name: "a device null", cmd: "list_devices", answer: [SELF, null] },
      { name: "pairing requests a text", cmd: "list_pending_pairings", answer: "482913" },
      { name: "pairing requests an object", cmd: "list_pending_pairings", answer: { length: 1, 0: REQUEST } },
    ];
    for (const c of cases) {
      const p = await openTrusted(env, { pending: [REQUEST] });
      const shown = {
        devices: await p.testId("devices-list").innerText(),
        requests: await p.testId("pairing-verification").allInnerTexts(),
        cards: await cardTexts(p),
      };
      assert.equal(shown.cards.length, 2, c.name);
      for (const [cmd, outcome] of Object.entries(fresh)) await p.setDefault(cmd, outcome);
      await p.push(c.cmd, ok(c.answer));
      await p.emit("device-event", { type: "feed.changed" });
      await p.expectAlert(DEFAULT_FALLBACK);
      assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер", c.name);
      assert.equal(await p.testId("devices-list").innerText(), shown.devices, c.name);
      assert.deepEqual(await p.testId("pairing-verification").allInnerTexts(), shown.requests, c.name);
      assert.deepEqual(await cardTexts(p), shown.cards, c.name);
      assert.deepEqual(p.pageErrors, [], c.name);
      // The page still works: the next good refresh replaces the lists.
      await p.emit("device-event", { type: "feed.changed" });
      await eventually(async () => assert.equal(await p.testId("devices-list").locator("strong").innerText(), "Новое имя", c.name));
      assert.equal(await p.page.getByText("Ждут подтверждения").count(), 0, c.name);
      assert.equal((await cardTexts(p)).length, 1, c.name);
    }
  });

  test("a clipboard watching change re-reads only the state", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { clipboardWatching: true });
    await p.setDefault("state", ok(snapshot("trusted", { clipboardWatching: false })));
    const mark = await p.callCount();
    await p.emit("clipboard-watching-changed");
    await eventually(async () => assert.equal(await p.testId("clipboard-watching").innerText(), "Продолжить буфер"));
    assert.deepEqual(await p.callsSince(mark), [{ cmd: "state", args: {} }]);
  });

  test("a device event after which the state reads revoked shows the pairing screen and reads no list", TEST_LIMIT, async () => {
    const p = await openTrusted(env);
    await p.setDefault("state", ok(snapshot("revoked")));
    const mark = await p.callCount();
    await p.emit("device-event", { type: "session.revoked" });
    await p.testId("create-group").waitFor();
    assert.deepEqual(await p.callsSince(mark), [{ cmd: "state", args: {} }]);
  });

  test("a failed read in an event handler shows its text, which later good events leave in place", TEST_LIMIT, async () => {
    const cases = [
      { event: "device-event", cmd: "state", error: "DISCONNECTED: Device is not connected", text: CODE_TEXTS.DISCONNECTED },
      { event: "device-event", cmd: "list_devices", error: "UNAUTHORIZED: gone", text: CODE_TEXTS.UNAUTHORIZED },
      { event: "device-event", cmd: "get_feed", error: "HTTP_502 Bad Gateway: Request failed", text: "Не удалось выполнить действие. Попробуйте ещё раз." },
      { event: "clipboard-watching-changed", cmd: "state", error: "BUSY", text: CODE_TEXTS.BUSY },
    ];
    for (const c of cases) {
      const p = await openTrusted(env);
      await p.push(c.cmd, fail(c.error));
      await p.emit(c.event);
      await p.expectAlert(c.text);
      await p.emit("device-event");
      await p.emit("clipboard-watching-changed");
      assert.equal(await p.alertText(), c.text, c.error);
    }
  });

  test("a refresh that finds a request waiting closes the invite dialog and forgets the invite", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok(INVITE) } });
    await button(p, "Подключить устройство").click();
    await p.testId("pairing-code").waitFor();
    await p.setDefault("list_pending_pairings", ok([REQUEST]));
    await p.emit("device-event");
    await eventually(async () => assert.equal(await p.page.locator("dialog").count(), 0));
    await button(p, "Подключить устройство").click();
    await p.testId("pairing-code").waitFor();
    assert.equal((await p.callsOf("issue_invite")).length, 2);
  });

  test("with the host object, both events still arrive through the shell", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { host: true });
    const mark = await p.callCount();
    await p.emit("device-event");
    await p.emit("clipboard-watching-changed");
    await eventually(async () => assert.equal((await p.callsSince(mark)).length, 5));
    const calls = await p.allCalls();
    assert.ok(calls.filter((c) => c.via === "host").length > 0);
    assert.deepEqual(calls.filter((c) => c.via === "transport").map((c) => c.cmd), ["plugin:event|listen", "plugin:event|listen"]);
  });
});
