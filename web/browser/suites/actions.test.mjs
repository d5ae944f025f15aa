// Every user action: the commands it calls, in order, with their arguments, and what it changes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, fail, hold, ok, snapshot, trustedDefaults, TEST_LIMIT, useBrowser } from "../harness.mjs";
import {
  FILE_ITEM, INVITE, PHONE, REQUEST, SELF, TEXT_ITEM, button, cardTexts, openPairing, openTrusted, pairingForms,
  sentTextItem,
} from "../fixtures.mjs";

const LISTS = ["get_feed", "list_devices", "list_pending_pairings"];
const TTL_TEXTS = ["3 мин", "5 мин", "15 мин", "30 мин", "60 мин"];

// The calls after `mark`: the first ones exactly, then the concurrent list reads in any order.
async function expectCalls(p, mark, leading, { lists = false, trailing = [] } = {}) {
  await eventually(async () => {
    const calls = await p.callsSince(mark);
    const listCount = lists ? LISTS.length : 0;
    assert.deepEqual(calls.slice(0, leading.length), leading);
    const middle = calls.slice(leading.length, leading.length + listCount);
    assert.deepEqual(middle.map((c) => c.cmd).sort(), lists ? LISTS : []);
    for (const c of middle) assert.deepEqual(c.args, {}, c.cmd);
    assert.deepEqual(calls.slice(leading.length + listCount), trailing);
  });
}

// One browser for the whole file.
const env = useBrowser();

describe("pairing actions", () => {
  test("the two name fields share one value, in both directions", TEST_LIMIT, async () => {
    const p = await openPairing(env);
    const { create, join } = pairingForms(p);
    const createName = create.getByLabel("Имя этого устройства");
    const joinName = join.getByLabel("Имя этого устройства");
    for (const [typed, mirror, value] of [[createName, joinName, "Ноутбук"], [joinName, createName, "  Телефон  "]]) {
      await typed.fill(value);
      assert.equal(await mirror.inputValue(), value);
    }
    for (const field of [createName, joinName]) assert.equal(await field.getAttribute("maxlength"), "64");
    assert.equal(await join.getByLabel("Код приглашения").getAttribute("maxlength"), null);
  });

  test("an empty required field submits nothing", TEST_LIMIT, async () => {
    const p = await openPairing(env);
    const { create, join } = pairingForms(p);
    await p.testId("create-group").click();
    await create.getByLabel("Имя этого устройства").fill("ПК");
    await p.testId("join-group").click(); // the code is still empty
    await join.getByLabel("Код приглашения").fill("ABC");
    await join.getByLabel("Имя этого устройства").fill("");
    await p.testId("join-group").click();
    await p.settle();
    assert.deepEqual(await p.calls(), [{ cmd: "state", args: {} }]);
  });

  test("create: the group, the state, the lists, a new invite, then the open dialog", TEST_LIMIT, async () => {
    const p = await openPairing(env, {
      defaults: { ...trustedDefaults(), create_group: ok({ groupId: "g", device: { id: "d" } }), issue_invite: ok(INVITE) },
      queues: { state: [ok(snapshot("disconnected"))] },
    });
    await pairingForms(p).create.getByLabel("Имя этого устройства").fill("  Мой ПК ");
    const mark = await p.callCount();
    await p.testId("create-group").click();
    await expectCalls(p, mark, [{ cmd: "create_group", args: { name: "  Мой ПК " } }, { cmd: "state", args: {} }], {
      lists: true,
      trailing: [{ cmd: "issue_invite", args: {} }],
    });
    await eventually(async () => assert.equal(await p.testId("pairing-code").innerText(), INVITE.code));
    assert.ok(await p.page.locator("dialog.invite-dialog").evaluate((d) => d.open && d.matches(":modal")));
  });

  test("join: the code and name exactly as typed, then the state; the waiting screen shows the answer", TEST_LIMIT, async () => {
    const p = await openPairing(env, {
      defaults: { join_group: ok({ status: "pending", verificationCode: "555 111", id: "r" }), pairing_status: hold() },
      queues: { state: [ok(snapshot("disconnected")), ok(snapshot("pending"))] },
    });
    const { join } = pairingForms(p);
    await join.getByLabel("Код приглашения").fill("ab c1");
    await join.getByLabel("Имя этого устройства").fill(" Ноут");
    const mark = await p.callCount();
    await join.getByLabel("Имя этого устройства").press("Enter");
    await expectCalls(p, mark, [
      { cmd: "join_group", args: { code: "ab c1", name: " Ноут" } },
      { cmd: "state", args: {} },
    ]);
    await eventually(async () => assert.equal(await p.testId("pairing-verification").innerText(), "555 111"));
    assert.equal(await p.testId("pairing-confirmation-help").count(), 1);
  });

  test("a failed create keeps the screen and the typed values", TEST_LIMIT, async () => {
    const p = await openPairing(env, { defaults: { create_group: fail("NETWORK_UNAVAILABLE: timeout") } });
    const { create, join } = pairingForms(p);
    await create.getByLabel("Имя этого устройства").fill("ПК");
    await join.getByLabel("Код приглашения").fill("CODE");
    await p.testId("create-group").click();
    await p.expectAlert("Не удалось установить соединение с сервером. Проверьте интернет и попробуйте ещё раз.");
    assert.equal(await join.getByLabel("Имя этого устройства").inputValue(), "ПК");
    assert.equal(await join.getByLabel("Код приглашения").inputValue(), "CODE");
    assert.ok(await p.testId("create-group").isEnabled());
  });

  test("reconnect from the waiting screen: logout, then the state; the pairing screen follows", TEST_LIMIT, async () => {
    const p = await env.openPage({
      defaults: { state: ok(snapshot("disconnected")), pairing_status: ok({ status: "rejected", verificationCode: "1" }), logout: ok(null) },
      queues: { state: [ok(snapshot("pending"))] },
    });
    await eventually(async () => assert.ok(await p.page.getByText("Запрос отклонён.").isVisible()));
    const mark = await p.callCount();
    await p.testId("pairing-reset").click();
    await expectCalls(p, mark, [{ cmd: "logout", args: {} }, { cmd: "state", args: {} }]);
    await p.testId("create-group").waitFor();
  });
});

describe("workspace actions", () => {
  test("approve, reject and revoke call their command with the id, then re-read the lists", TEST_LIMIT, async () => {
    const cases = [
      { cmd: "approve_pairing", id: REQUEST.id, press: (p) => p.testId("pairing-approve") },
      { cmd: "reject_pairing", id: REQUEST.id, press: (p) => p.page.locator(".pending").getByRole("button", { name: "Отклонить" }) },
      { cmd: "revoke_device", id: PHONE.id, press: (p) => p.testId("device-revoke") },
    ];
    for (const c of cases) {
      const p = await openTrusted(env, { pending: [REQUEST], defaults: { [c.cmd]: ok(null) } });
      await p.setDefault("list_devices", ok([SELF]));
      await p.setDefault("list_pending_pairings", ok([]));
      const mark = await p.callCount();
      await c.press(p).click();
      await expectCalls(p, mark, [{ cmd: c.cmd, args: { id: c.id } }], { lists: true });
      await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 1, c.cmd));
      assert.equal(await p.page.getByText("Ждут подтверждения").count(), 0, c.cmd);
    }
  });

  test("connect a device issues an invite; cancel forgets it, so the next connect issues anew", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok(INVITE), cancel_invite: ok(null) } });
    const mark = await p.callCount();
    await button(p, "Подключить устройство").click();
    await eventually(async () => assert.equal(await p.testId("pairing-code").innerText(), INVITE.code));
    await button(p, "Отменить приглашение").click();
    await eventually(async () => assert.equal(await p.page.locator("dialog").count(), 0));
    await button(p, "Подключить устройство").click();
    await p.testId("pairing-code").waitFor();
    await expectCalls(p, mark, [
      { cmd: "issue_invite", args: {} },
      { cmd: "cancel_invite", args: {} },
      { cmd: "issue_invite", args: {} },
    ]);
  });

  test("send text with each time to live; the item goes first and the text is emptied", TEST_LIMIT, async () => {
    const p = await openTrusted(env);
    const select = p.testId("text-ttl");
    assert.deepEqual(await select.locator("option").allInnerTexts(), TTL_TEXTS);
    assert.equal(await select.inputValue(), "900");
    const cases = [
      { choose: null, ttl: 900, text: "без выбора" },
      { choose: "180", ttl: 180, text: "три минуты" },
      { choose: "300", ttl: 300, text: "  \n  " },
      { choose: "900", ttl: 900, text: "строка 1\nстрока 2" },
      { choose: "1800", ttl: 1800, text: "x".repeat(5000) },
      { choose: "3600", ttl: 3600, text: "час" },
    ];
    for (const [i, c] of cases.entries()) {
      await p.push("send_text", ok(sentTextItem(`sent-${i}`, c.text)));
      if (c.choose) await select.selectOption(c.choose);
      await p.page.locator("textarea").fill(c.text);
      const mark = await p.callCount();
      await p.testId("text-send").click();
      await expectCalls(p, mark, [{ cmd: "send_text", args: { text: c.text, ttlSeconds: c.ttl } }]);
      await eventually(async () => assert.equal(await p.page.locator("textarea").inputValue(), "", c.text));
      assert.equal(await select.inputValue(), String(c.ttl), "the chosen time to live stays");
      const first = p.testId("feed").locator("article").first();
      assert.equal(await first.locator("pre").textContent(), c.text);
    }
    assert.equal(await p.testId("feed").locator("article").count(), 2 + cases.length);
    assert.equal(await p.page.locator("textarea").getAttribute("maxlength"), "1000000");
  });

  test("a send answered with an item of the wrong shape leaves the workspace and the earlier cards", TEST_LIMIT, async () => {
    const sendText = async (p) => {
      await p.page.locator("textarea").fill("текст");
      await p.testId("text-send").click();
    };
    const sendFiles = async (p) => {
      await p.testId("file-pick").click();
      await p.testId("file-send").click();
    };
    const file = { id: "file-c", name: "c.bin", size: 10 };
    const sentFiles = (files) => ({ ...FILE_ITEM, id: "sent-files", senderName: "Я", files });
    // `card`: the names of the files the new first card lists, or null when no card is added.
    const cases = [
      { name: "text answered null", send: sendText, cmd: "send_text", answer: null, card: null },
      { name: "text answered a text", send: sendText, cmd: "send_text", answer: "sent", card: null },
      { name: "files answered null", send: sendFiles, cmd: "send_files", answer: null, card: null },
      { name: "files null", send: sendFiles, cmd: "send_files", answer: sentFiles(null), card: [] },
      { name: "files an object", send: sendFiles, cmd: "send_files", answer: sentFiles({ [file.id]: file }), card: [] },
      { name: "a file null", send: sendFiles, cmd: "send_files", answer: sentFiles([null, file]), card: [file.name] },
    ];
    for (const c of cases) {
      const p = await openTrusted(env, { defaults: { pick_files: ok([{ sourceId: "src-1", name: "c.bin", size: 10 }]) } });
      const earlier = await cardTexts(p);
      assert.equal(earlier.length, 2, c.name);
      await p.push(c.cmd, ok(c.answer));
      await c.send(p);
      await eventually(async () => assert.equal((await p.callsOf(c.cmd)).length, 1, c.name));
      await p.settle();
      assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер", c.name);
      assert.equal(await p.testId("devices-list").locator("li").count(), 2, c.name);
      const cards = await cardTexts(p);
      assert.deepEqual(cards.slice(-2), earlier, c.name);
      assert.equal(cards.length, c.card === null ? 2 : 3, c.name);
      if (c.card !== null) {
        const first = p.testId("file-transfer").first();
        assert.equal(await first.locator("header strong").innerText(), "Я", c.name);
        assert.deepEqual(await first.locator("li strong").allInnerTexts(), c.card, c.name);
      }
      assert.equal(await p.alertText(), null, c.name);
      assert.deepEqual(p.pageErrors, [], c.name);
    }
  });

  test("an empty text area sends nothing; Enter in it adds a line and sends nothing", TEST_LIMIT, async () => {
    const p = await openTrusted(env);
    await p.testId("text-send").click();
    await p.page.locator("textarea").fill("a");
    await p.page.locator("textarea").press("Enter");
    await p.settle();
    assert.equal(await p.page.locator("textarea").inputValue(), "a\n");
    assert.deepEqual(await p.callsOf("send_text"), []);
  });

  test("send files after a pick: ids in pick order with the chosen time to live; the selection empties", TEST_LIMIT, async () => {
    const picked = [
      { sourceId: "src-1", name: "видео.mp4", size: 3145728 },
      { sourceId: "src-2", name: "пусто.txt", size: null },
      { sourceId: "src-3", name: "notes.md", size: 524288 },
    ];
    const sent = { ...FILE_ITEM, id: "sent-files", senderName: "Я" };
    const p = await openTrusted(env, { defaults: { pick_files: ok(picked), send_files: ok(sent) } });
    const ttl = p.testId("file-ttl");
    assert.deepEqual(await ttl.locator("option").allInnerTexts(), TTL_TEXTS);
    assert.equal(await ttl.inputValue(), "180");
    await p.testId("file-pick").click();
    await eventually(async () =>
      assert.deepEqual(await p.page.locator("ul.selected-files li").allInnerTexts(), picked.map((f) => f.name)));
    assert.equal(await p.testId("file-send").innerText(), "Отправить 3 файл(ов) · 3.5 МиБ");
    await ttl.selectOption("300");
    const mark = await p.callCount();
    await p.testId("file-send").click();
    await expectCalls(p, mark, [{ cmd: "send_files", args: { sourceIds: ["src-1", "src-2", "src-3"], ttlSeconds: 300 } }]);
    await eventually(async () => assert.equal(await p.testId("file-send").count(), 0));
    assert.equal(await p.page.locator("ul.selected-files").count(), 0);
    assert.equal(await ttl.inputValue(), "300");
    assert.equal(await p.testId("file-transfer").first().locator("header strong").innerText(), "Я");
    assert.equal(await p.alertText(), null);
  });

  test("a new pick replaces the selection; a cancelled one empties it", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      defaults: { pick_files: ok([]) },
    });
    await p.push("pick_files",
      ok([{ sourceId: "a", name: "a.bin", size: 10 }, { sourceId: "b", name: "b.bin", size: 20 }]),
      ok([{ sourceId: "c", name: "c.bin", size: 1000 }]));
    const names = () => p.page.locator("ul.selected-files li").allInnerTexts();
    await p.testId("file-pick").click();
    await eventually(async () => assert.deepEqual(await names(), ["a.bin", "b.bin"]));
    await p.testId("file-pick").click();
    await eventually(async () => assert.deepEqual(await names(), ["c.bin"]));
    assert.equal(await p.testId("file-send").innerText(), "Отправить 1 файл(ов) · 0.0 МиБ");
    await p.testId("file-pick").click();
    await eventually(async () => assert.equal(await p.testId("file-send").count(), 0));
    assert.deepEqual(await names(), []);
  });

  test("a failed pick or file send keeps the selection and shows nothing", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { send_files: fail("FILE_READ: gone") } });
    await p.push("pick_files", ok([{ sourceId: "a", name: "a.bin", size: 10 }]), fail("FILE_PICKER: broken"));
    await p.testId("file-pick").click();
    await p.testId("file-send").waitFor();
    await p.testId("file-pick").click();
    await p.testId("file-send").click();
    await eventually(async () => assert.equal((await p.callsOf("send_files")).length, 1));
    await p.settle();
    assert.deepEqual(await p.page.locator("ul.selected-files li").allInnerTexts(), ["a.bin"]);
    assert.equal(await p.alertText(), null);
    assert.equal(await p.testId("feed").locator("article").count(), 2);
  });

  test("copy hands over the whole item; download the transfer's and the file's ids", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { copy_text: ok(null), download_file: ok(null) } });
    const mark = await p.callCount();
    await p.testId("text-copy").click();
    await p.testId("file-download").nth(1).click();
    await expectCalls(p, mark, [
      { cmd: "copy_text", args: { transfer: TEXT_ITEM } },
      { cmd: "download_file", args: { transferId: FILE_ITEM.id, fileId: "file-b" } },
    ]);
    assert.equal(await p.alertText(), null);
  });

  test("the watching toggle sends the opposite of what it shows and shows the answer", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { clipboardWatching: true });
    await p.push("set_clipboard_watching", ok(snapshot("trusted", { clipboardWatching: false })),
      ok(snapshot("trusted", { clipboardWatching: true })));
    const toggle = p.testId("clipboard-watching");
    const mark = await p.callCount();
    await toggle.click();
    await eventually(async () => assert.equal(await toggle.innerText(), "Продолжить буфер"));
    await toggle.click();
    await eventually(async () => assert.equal(await toggle.innerText(), "Приостановить буфер"));
    await expectCalls(p, mark, [
      { cmd: "set_clipboard_watching", args: { enabled: false } },
      { cmd: "set_clipboard_watching", args: { enabled: true } },
    ]);
  });

  test("log out: logout, then the state; the pairing screen follows", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { logout: ok(null) } });
    await p.setDefault("state", ok(snapshot("disconnected")));
    const mark = await p.callCount();
    await button(p, "Выйти").click();
    await expectCalls(p, mark, [{ cmd: "logout", args: {} }, { cmd: "state", args: {} }]);
    await p.testId("create-group").waitFor();
  });

  test("with the host object, commands go to it and only the subscriptions reach the shell", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { host: true, defaults: { send_text: ok(sentTextItem("n", "через хост")) } });
    await p.page.locator("textarea").fill("через хост");
    await p.testId("text-send").click();
    await eventually(async () => assert.equal((await cardTexts(p)).length, 3));
    const all = await p.allCalls();
    const viaShell = all.filter((c) => c.via === "transport").map((c) => c.cmd);
    assert.deepEqual(viaShell.sort(), ["plugin:event|listen", "plugin:event|listen"]);
    const viaHost = all.filter((c) => c.via === "host");
    assert.deepEqual(viaHost[0], { via: "host", cmd: "state", args: {}, argumentCount: 0 });
    const feedRead = viaHost.find((c) => c.cmd === "get_feed");
    assert.equal(feedRead.argumentCount, 0, "the feed is read without a cursor");
    assert.deepEqual(viaHost.at(-1), { via: "host", cmd: "send_text", args: { text: "через хост", ttlSeconds: 900 }, argumentCount: 2 });
  });
});

// The service may tell the group of a new transfer, and the page re-read the feed, before the
// send's answer arrives: the item is then in the feed already when the answer puts it first.
describe("a sent item and the feed's re-read", () => {
  const TEXT = "отправлено один раз";
  const FILE_NAME = "один-раз.bin";
  const sentText = sentTextItem("sent-text", TEXT);
  const sentFiles = { ...FILE_ITEM, id: "sent-files", senderName: "Я", files: [{ id: "file-once", name: FILE_NAME, size: 10 }] };
  const picked = [{ sourceId: "src-1", name: FILE_NAME, size: 10 }];
  const typeAndSend = async (p) => {
    await p.page.locator("textarea").fill(TEXT);
    await p.testId("text-send").click();
  };
  const pickAndSend = async (p) => {
    await p.testId("file-pick").click();
    await p.testId("file-send").click();
  };
  // `send` starts the send on the page; without it the page sends content shared into it.
  const cases = [
    { name: "a text", cmd: "send_text", item: sentText, shown: TEXT, send: typeAndSend },
    { name: "files", cmd: "send_files", item: sentFiles, shown: FILE_NAME, send: pickAndSend },
    { name: "a shared text", cmd: "send_text", item: sentText, shown: TEXT, shared: { text: TEXT, files: [] } },
    { name: "shared files", cmd: "send_files", item: sentFiles, shown: FILE_NAME, shared: { text: null, files: picked } },
  ];

  async function startSend(c) {
    const p = await openTrusted(env, {
      platform: c.shared ? "android" : "windows",
      defaults: { pick_files: ok(picked) },
      queues: { [c.cmd]: [hold()], ...(c.shared ? { take_shared_payload: [ok(c.shared)] } : {}) },
    });
    if (c.send) await c.send(p);
    await p.waitHeld(c.cmd);
    return p;
  }

  // The cards that show the sent item, and all cards.
  const counts = async (p, c) => {
    const cards = await cardTexts(p);
    return { item: cards.filter((card) => card.includes(c.shown)).length, all: cards.length };
  };

  // A re-read of the feed, which holds `items`.
  const reread = async (p, items) => {
    await p.setDefault("get_feed", ok({ items }));
    const mark = (await p.callsOf("get_feed")).length;
    await p.emit("device-event", { type: "feed.changed" });
    await eventually(async () => assert.equal((await p.callsOf("get_feed")).length, mark + 1));
    await p.settle();
  };

  for (const c of cases) {
    test(`${c.name}: the re-read, then the answer, show one card, still one after a later re-read`, TEST_LIMIT, async () => {
      const p = await startSend(c);
      await reread(p, [c.item, TEXT_ITEM, FILE_ITEM]);
      await eventually(async () => assert.deepEqual(await counts(p, c), { item: 1, all: 3 }));
      await p.release(c.cmd, ok(c.item));
      await eventually(async () => assert.equal(await p.heldCount(c.cmd), 0));
      assert.deepEqual(await counts(p, c), { item: 1, all: 3 });
      assert.ok((await cardTexts(p))[0].includes(c.shown), "the answer's item goes first");
      await reread(p, [TEXT_ITEM, c.item, FILE_ITEM]);
      assert.deepEqual(await counts(p, c), { item: 1, all: 3 });
      assert.ok((await cardTexts(p))[1].includes(c.shown), "the re-read's order");
      assert.equal(await p.alertText(), null);
    });
  }

  test("the answer, then the re-read, show one card", TEST_LIMIT, async () => {
    const c = cases[0];
    const p = await startSend(c);
    await p.release(c.cmd, ok(c.item));
    await eventually(async () => assert.deepEqual(await counts(p, c), { item: 1, all: 3 }));
    await reread(p, [c.item, TEXT_ITEM, FILE_ITEM]);
    assert.deepEqual(await counts(p, c), { item: 1, all: 3 });
    await reread(p, [TEXT_ITEM, FILE_ITEM, c.item]);
    assert.deepEqual(await counts(p, c), { item: 1, all: 3 });
    assert.ok((await cardTexts(p))[2].includes(c.shown));
  });
});

describe("busy", () => {
  test("a running create disables both pairing buttons and Enter, not the fields", TEST_LIMIT, async () => {
    const p = await openPairing(env, { defaults: { create_group: hold() } });
    const { create, join } = pairingForms(p);
    await create.getByLabel("Имя этого устройства").fill("ПК");
    await p.testId("create-group").click();
    await p.waitHeld("create_group");
    assert.ok(await p.testId("create-group").isDisabled());
    assert.ok(await p.testId("join-group").isDisabled());
    await join.getByLabel("Код приглашения").fill("CODE");
    assert.ok(await join.getByLabel("Код приглашения").isEnabled());
    await join.getByLabel("Код приглашения").press("Enter");
    await create.getByLabel("Имя этого устройства").press("Enter");
    await p.settle();
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ["state", "create_group"]);
    await p.release("create_group", fail("RATE_LIMITED: slow down"));
    await eventually(async () => assert.ok(await p.testId("create-group").isEnabled()));
    assert.ok(await p.testId("join-group").isEnabled());
  });

  test("a running action disables the toggle and connect only; log out still starts", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { pending: [REQUEST], defaults: { approve_pairing: hold(), logout: hold() } });
    await p.testId("pairing-approve").click();
    await p.waitHeld("approve_pairing");
    assert.ok(await p.testId("clipboard-watching").isDisabled());
    assert.ok(await button(p, "Подключить устройство").isDisabled());
    for (const usable of [button(p, "Выйти"), p.testId("text-send"), p.testId("file-pick"), p.testId("device-revoke"),
      p.testId("pairing-approve"), p.page.locator(".pending").getByRole("button", { name: "Отклонить" }),
      p.testId("text-copy"), p.testId("file-download").first(), p.page.locator("textarea"), p.testId("text-ttl")]) {
      assert.ok(await usable.isEnabled(), String(usable));
    }
    await button(p, "Выйти").click();
    await p.waitHeld("logout");
  });

  test("a running reconnect disables its own button", TEST_LIMIT, async () => {
    const p = await env.openPage({ defaults: { state: ok(snapshot("pending")), pairing_status: ok({ status: "expired" }), logout: hold() } });
    await p.testId("pairing-reset").click();
    await p.waitHeld("logout");
    assert.ok(await p.testId("pairing-reset").isDisabled());
  });

  test("a running cancel disables it in the dialog; close stays usable and keeps the invite", TEST_LIMIT, async () => {
    const p = await openTrusted(env, { defaults: { issue_invite: ok(INVITE), cancel_invite: hold() } });
    await button(p, "Подключить устройство").click();
    await button(p, "Отменить приглашение").click();
    await p.waitHeld("cancel_invite");
    assert.ok(await button(p, "Отменить приглашение").isDisabled());
    await button(p, "Закрыть").click();
    await eventually(async () => assert.equal(await p.page.locator("dialog").count(), 0));
    await p.release("cancel_invite", fail("NETWORK_UNAVAILABLE: x"));
    await button(p, "Подключить устройство").click();
    await eventually(async () => assert.equal(await p.testId("pairing-code").innerText(), INVITE.code));
    assert.equal((await p.callsOf("issue_invite")).length, 1);
  });
});
