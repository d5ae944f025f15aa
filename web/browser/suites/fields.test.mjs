// Answers whose fields carry another type than the page reads: the page shows the rest and never
// goes blank; a panel that still throws while it renders gives way to the fallback text alone.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, ok, snapshot, TEST_LIMIT, useBrowser } from "../harness.mjs";
import {
  DEFAULT_FALLBACK, FILE_ITEM, INVITE, PHONE, REQUEST, SELF, TEXT_ITEM, button, openTrusted,
} from "../fixtures.mjs";

// Each stands where the page expects a text.
const WRONG = [
  ["an object", { ru: "Телефон", en: "Phone" }],
  ["an array", ["Телефон"]],
  ["a number", 42],
  ["true", true],
  ["null", null],
];

// One answer with the good entry first, then one entry per wrong value of `field`.
function spoiled(good, field, wrong = WRONG) {
  return [good, ...wrong.map(([label, value], i) => ({ ...good, id: `${good.id}-${i}`, [field]: value, label }))];
}

// Where each field shows: the list it comes in, how to build the page's answers around the spoiled
// entries, and the element of one rendered entry that shows the field.
const DEVICE = { ...PHONE, id: "device-x" };
const FILE = FILE_ITEM.files[0];
const ROWS = [
  { field: "name", good: DEVICE, open: (devices) => ({ devices: [SELF, ...devices] }), entries: (p) => p.testId("devices-list").locator("li").filter({ hasNot: p.page.getByText("это устройство") }), part: "strong", shown: "Телефон" },
  { field: "platform", good: DEVICE, open: (devices) => ({ devices: [SELF, ...devices] }), entries: (p) => p.testId("devices-list").locator("li").filter({ hasNot: p.page.getByText("это устройство") }), part: "small", shown: "android" },
  { field: "verificationCode", good: REQUEST, open: (pending) => ({ pending }), entries: (p) => p.page.locator(".pending"), part: "b", shown: REQUEST.verificationCode },
  { field: "senderName", good: TEXT_ITEM, open: (items) => ({ items }), entries: (p) => p.testId("feed").locator("article"), part: "header strong", shown: "Телефон" },
  { field: "text", good: TEXT_ITEM, open: (items) => ({ items }), entries: (p) => p.testId("feed").locator("article"), part: "pre", shown: TEXT_ITEM.text },
  { field: "createdAt", good: TEXT_ITEM, open: (items) => ({ items }), entries: (p) => p.testId("feed").locator("article"), part: "header time", shown: "08:58:07", wrong: [...WRONG, ["not a date", "вчера"]] },
  { field: "name", good: FILE, open: (files) => ({ items: [{ ...FILE_ITEM, files }] }), entries: (p) => p.testId("file-transfer").locator("li"), part: "strong", shown: FILE.name },
  { field: "size", good: FILE, open: (files) => ({ items: [{ ...FILE_ITEM, files }] }), entries: (p) => p.testId("file-transfer").locator("li"), part: "small", shown: "1.3 КиБ", wrong: [...WRONG.filter(([label]) => label !== "a number"), ["a text", "1280"]] },
];

// One browser for the whole file.
const env = useBrowser();

describe("fields of another type", () => {
  for (const row of ROWS) {
    test(`${row.good === FILE ? "a file's " : ""}${row.field}: the entry is shown without it, the others as they are`, TEST_LIMIT, async () => {
      const wrong = row.wrong ?? WRONG;
      const p = await openTrusted(env, row.open(spoiled(row.good, row.field, wrong)));
      const entries = row.entries(p);
      await eventually(async () => assert.equal(await entries.count(), 1 + wrong.length));
      const texts = await entries.locator(row.part).allTextContents();
      const expected = [row.shown, ...wrong.map(() => "")];
      // A device's platform line is its platform alone: none of these is the current device.
      assert.deepEqual(texts, expected, `${row.field}: ${wrong.map(([label]) => label).join(", ")}`);
      // The rest of the workspace is there too.
      assert.equal(await p.page.locator("header.topbar h1").innerText(), "Общий буфер");
      assert.ok((await p.testId("devices-list").locator("li").count()) >= 1);
    });
  }

  test("an odd id goes to the command as it came; the flags are read only when true", TEST_LIMIT, async () => {
    const odd = { ...PHONE, id: { id: "device-phone" }, online: "yes", isCurrent: {} };
    const p = await openTrusted(env, { devices: [SELF, odd], defaults: { revoke_device: ok(null) } });
    const other = p.testId("devices-list").locator("li").nth(1);
    assert.equal(await other.locator(".presence").getAttribute("aria-label"), "Не в сети");
    assert.equal(await other.locator("small").textContent(), "android");
    await other.getByTestId("device-revoke").click();
    await eventually(async () => assert.deepEqual(await p.callsOf("revoke_device"), [{ cmd: "revoke_device", args: { id: odd.id } }]));
  });

  test("the waiting screen shows its placeholder for a code that is not a text", TEST_LIMIT, async () => {
    for (const [label, value] of WRONG) {
      const p = await env.openPage({
        defaults: { state: ok(snapshot("pending")), pairing_status: ok({ status: "pending", verificationCode: value }) },
      });
      await eventually(async () => assert.equal((await p.callsOf("pairing_status")).length, 1));
      await p.settle();
      assert.equal(await p.testId("pairing-verification").innerText(), "······", label);
      assert.ok(await p.testId("pairing-confirmation-help").isVisible(), label);
    }
  });

  test("an invite's code and expiry that are not what the page reads: no code, no expiry line", TEST_LIMIT, async () => {
    for (const [label, value] of [...WRONG, ["not a date", "скоро"]]) {
      const invite = { code: label === "not a date" ? INVITE.code : value, expiresAt: value };
      const p = await openTrusted(env, { defaults: { issue_invite: ok(invite) } });
      await button(p, "Подключить устройство").click();
      const dialog = p.page.locator("dialog");
      await dialog.waitFor();
      assert.equal(await p.testId("pairing-code").textContent(), invite.code === value ? "" : INVITE.code, label);
      assert.equal(await dialog.locator(".invite-expiry").count(), 0, label);
      // An expiry that cannot be read keeps the invite: the dialog comes back with it.
      await button(p, "Закрыть").click();
      await button(p, "Подключить устройство").click();
      await dialog.waitFor();
      assert.equal((await p.callsOf("issue_invite")).length, 1, label);
    }
  });

  test("picked files: a name that is not a text is listed blank, an entry that is not a record is left out", TEST_LIMIT, async () => {
    const picked = [{ sourceId: "src-1", name: { text: "a.txt" }, size: "5" }, null, { sourceId: "src-2", name: "b.txt", size: 1_048_576 }];
    const p = await openTrusted(env, { defaults: { pick_files: ok(picked) } });
    await p.testId("file-pick").click();
    await p.testId("file-send").waitFor();
    assert.deepEqual(await p.page.locator(".selected-files li").allTextContents(), ["", "b.txt"]);
    // A size that is a text counts as nothing.
    assert.equal(await p.testId("file-send").innerText(), "Отправить 2 файл(ов) · 1.0 МиБ");
  });
});

// A value no JSON answer can carry, handed over by a host object: a field whose getter throws makes
// its panel throw while it renders.
describe("a panel that throws while it renders", () => {
  const logOut = async (p) => {
    await p.setDefault("state", ok(snapshot("disconnected")));
    await button(p, "Выйти").click();
    await p.testId("create-group").waitFor();
    assert.equal((await p.callsOf("logout")).length, 1);
  };

  test("the devices panel gives way to the fallback; the feed and «Выйти» stay, a good refresh brings it back", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      host: true,
      queues: { list_devices: [{ value: [SELF, PHONE], throwing: [1, "name"] }] },
      defaults: { logout: ok(null) },
    });
    const failure = p.testId("panel-failure");
    await eventually(async () => assert.equal(await failure.innerText(), DEFAULT_FALLBACK));
    assert.equal(await p.testId("devices-list").count(), 0);
    assert.equal(await p.testId("feed").locator("article").count(), 2);
    assert.equal(await p.alertText(), null);

    await p.emit("device-event", { type: "devices.changed" });
    await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 2));
    assert.equal(await failure.count(), 0);
    await logOut(p);
  });

  test("the feed gives way to the fallback; the devices and «Выйти» stay", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      host: true,
      queues: { get_feed: [{ value: { items: [TEXT_ITEM, FILE_ITEM] }, throwing: ["items", 0, "text"] }] },
      defaults: { logout: ok(null) },
    });
    await eventually(async () => assert.equal(await p.testId("panel-failure").innerText(), DEFAULT_FALLBACK));
    assert.equal(await p.testId("feed").count(), 0);
    assert.equal(await p.testId("devices-list").locator("li").count(), 2);
    await logOut(p);
  });

  test("the invite dialog gives way to the fallback, which closes; «Выйти» stays", TEST_LIMIT, async () => {
    const p = await openTrusted(env, {
      host: true,
      queues: { issue_invite: [{ value: { ...INVITE }, throwing: ["code"] }] },
      defaults: { logout: ok(null) },
    });
    await button(p, "Подключить устройство").click();
    const failure = p.testId("panel-failure");
    await eventually(async () => assert.match(await failure.innerText(), new RegExp(`^${DEFAULT_FALLBACK}`)));
    assert.equal(await p.page.locator("dialog").count(), 0);
    assert.equal(await p.testId("feed").locator("article").count(), 2);
    await failure.getByRole("button", { name: "Закрыть" }).click();
    assert.equal(await failure.count(), 0);
    await logOut(p);
  });
});
