// The page as the page host serves it: the real transport script over a WebSocket to a fake host
// that speaks the bridge as the program does. A session outlives a cut, so a call in flight is
// answered once; the page is told to read afresh only when its session is gone; anything that
// fails its proof or the protocol, a refusal and the program's bye end the bridge for good; the
// transport's own line says when the bridge is down or ended.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, ok, snapshot, TEST_LIMIT, useBrowser } from "../harness.mjs";
import { DEFAULT_FALLBACK, PHONE, SELF, TEXT_ITEM, sentTextItem } from "../fixtures.mjs";

const SENT = sentTextItem("transfer-sent", "после обрыва");
const ANSWERS = {
  state: ok(snapshot("trusted")),
  list_devices: ok([SELF, PHONE]),
  list_pending_pairings: ok([]),
  get_feed: ok({ items: [TEXT_ITEM] }),
  send_text: ok(SENT),
};
const DOWN_LINE = "Нет связи с Lindevar. Переподключаемся…";
const ENDED_LINE = "Эта страница отключена от Lindevar. Откройте её заново: пункт «Открыть» в меню значка Lindevar.";
const OPENING = "Открываем приложение…";
const READS = ["get_feed", "list_devices", "list_pending_pairings", "state"];

// One browser for the whole file.
const env = useBrowser();

const commands = (host) => host.calls.map((c) => c.cmd);
const storedKeys = (p) => p.evaluate(() => Object.keys(sessionStorage));

// Waits until the host has one tab, on its `connections`-th connection, subscribed to both events.
async function subscribedTab(host, connections) {
  await eventually(() => {
    assert.equal(host.connections, connections);
    assert.equal(host.tabs.size, 1);
    assert.equal([...host.tabs][0].subscriptions.length, 2);
  });
  return [...host.tabs][0];
}

// Opens the hosted page and waits for its workspace with both lists.
async function openWorkspace(prepare) {
  const p = await env.openHosted({ answers: ANSWERS, prepare });
  const host = env.server.host;
  await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 2));
  await subscribedTab(host, host.connections);
  return { p, host };
}

// The workspace on a session the host can resume. A launch's frame names no page load, so its
// session is not one: the first cut brings the tab a session of its own page load.
async function openResumable() {
  const { p, host } = await openWorkspace();
  host.cut();
  const session = await subscribedTab(host, host.connections + 1);
  assert.match(session.load, /^[0-9a-f]{64}$/);
  await eventually(() => assert.deepEqual(commands(host).slice(-4).sort(), READS));
  // A session that has lasted a while: the next cut is tried again at once, not after a pause.
  await p.advance(5_000);
  return { p, host, session };
}

// Runs the page's clock `step` at a time until `check` passes (its timers are fake).
async function advanceUntil(p, check, { step = 250, limit = 30_000 } = {}) {
  for (let ran = 0; ; ran += step) {
    try {
      return await check();
    } catch (error) {
      if (ran >= limit) throw error;
    }
    await p.advance(step);
  }
}

// Takes the bridge down with the host refusing new connections, and waits for the tab's first
// try, which is at once.
async function takeDown(host) {
  const attempts = host.attempts;
  host.refuse(true);
  host.cut();
  await eventually(() => assert.ok(host.attempts > attempts));
}

async function sendText(p, text) {
  await p.page.locator("textarea").fill(text);
  await p.testId("text-send").click();
}

// No frame a tab sent carried a token or a secret.
function assertNoCredentialSent(host) {
  assert.ok(host.credentials.length > 0);
  for (const { text } of host.frames) {
    for (const credential of host.credentials) assert.ok(!text.includes(credential), `a frame carried a credential: ${text}`);
  }
}

// Ended for good: the line, no credential kept, and no new connection, however long.
async function assertEnded(p, host) {
  await p.expectLine(ENDED_LINE);
  assert.deepEqual(await storedKeys(p), []);
  const attempts = host.attempts;
  await p.advance(60_000);
  assert.equal(host.attempts, attempts);
  assert.equal(await p.lineText(), ENDED_LINE);
}

// The connection line and the page's alert are both in view and neither covers the other.
async function assertApart(p) {
  const line = await p.connectionLine().boundingBox();
  const alert = await p.page.locator("#root [role=alert]").boundingBox();
  assert.ok(line && alert, "both the line and the alert are shown");
  assert.ok(line.y + line.height <= alert.y || alert.y + alert.height <= line.y, "the line and the alert overlap");
  for (const [selector, box] of [[".connection-line", line], ["#root [role=alert]", alert]]) {
    const topmost = await p.evaluate(
      ([s, x, y]) => document.elementFromPoint(x, y)?.closest(s) !== null,
      [selector, box.x + box.width / 2, box.y + box.height / 2],
    );
    assert.ok(topmost, `${selector} is covered`);
  }
}

describe("the page host's bridge", () => {
  test("a launch whose first connection is cut before the session answer still reaches the workspace", TEST_LIMIT, async () => {
    const { p, host } = await openWorkspace((fake) => fake.dropLaunches(1));
    assert.equal(host.connections, 2);
    assert.deepEqual(commands(host).slice(0, 1), ["state"]);
    assert.equal(await p.alertText(), null);
    assert.equal(await p.lineText(), null);
    // The token has left the address bar and the tab keeps its secret instead.
    assert.equal(new URL(p.page.url()).hash, "");
    assert.deepEqual(await storedKeys(p), ["lindevar.tab"]);
    assertNoCredentialSent(host);
  });

  test("a cut of the launch's own connection resumes its session: nothing is read again and the next call goes through", TEST_LIMIT, async () => {
    const { p, host } = await openWorkspace();
    const loads = await p.evaluate(() => performance.getEntriesByType("navigation").length);
    const before = host.calls.length;
    host.cut();
    // Back at once under the same page load: the host kept the subscriptions, so none is made again.
    await subscribedTab(host, 2);
    assert.equal(host.sessions.size, 1);

    await sendText(p, SENT.text);
    await eventually(() => assert.deepEqual(host.calls.at(-1), { cmd: "send_text", args: { text: SENT.text, ttlSeconds: 900 } }));
    await eventually(async () => assert.equal(await p.testId("feed").locator("pre").first().textContent(), SENT.text));
    assert.deepEqual(commands(host).slice(before), ["send_text"]);
    assert.equal(await p.alertText(), null);
    assert.equal(await p.lineText(), null);
    assert.equal(await p.evaluate(() => performance.getEntriesByType("navigation").length), loads);
    assertNoCredentialSent(host);
  });

  describe("a call in flight across a cut is answered once and not failed", () => {
    const cases = [
      {
        name: "answered after the tab is back",
        before: (host) => host.hold("send_text"),
        cut: async (host, p, session) => {
          await eventually(() => assert.equal(host.heldCount("send_text"), 1));
          host.cut();
          await eventually(() => assert.ok(session.connection !== null && host.connections >= 3));
          assert.ok(host.release("send_text"));
        },
      },
      {
        name: "answered while the tab is away, and sent again on its resume",
        before: (host) => host.hold("send_text"),
        cut: async (host, p, session) => {
          await eventually(() => assert.equal(host.heldCount("send_text"), 1));
          await takeDown(host);
          assert.equal(session.connection, null);
          assert.ok(host.release("send_text"));
          host.refuse(false);
          await advanceUntil(p, () => assert.notEqual(session.connection, null));
        },
      },
      {
        name: "its frame lost with the cut, and sent again on the resume",
        before: (host) => host.loseFrameOf("send_text"),
        cut: async (host, p, session) => {
          await eventually(() => assert.ok(host.connections >= 3 && session.connection !== null));
        },
      },
    ];
    for (const c of cases) {
      test(c.name, TEST_LIMIT, async () => {
        const { p, host, session } = await openResumable();
        const mark = host.calls.length;
        c.before(host);
        await sendText(p, SENT.text);
        await c.cut(host, p, session);
        await eventually(async () => assert.equal(await p.testId("feed").locator("pre").first().textContent(), SENT.text));
        await p.settle();
        assert.equal(await p.testId("feed").locator("pre", { hasText: SENT.text }).count(), 1);
        assert.equal(await p.page.locator("textarea").inputValue(), "");
        assert.equal(await p.alertText(), null);
        assert.equal(await p.lineText(), null);
        // Run once, and nothing read again: the page was never told its session was gone.
        assert.deepEqual(commands(host).slice(mark), ["send_text"]);
        assert.equal(host.tabs.size, 1);
        assert.equal([...host.tabs][0], session);
        assert.equal(session.subscriptions.length, 2);
        assertNoCredentialSent(host);
      });
    }
  });

  test("events while the tab is away arrive after its resume, and nothing is subscribed twice", TEST_LIMIT, async () => {
    const { p, host, session } = await openResumable();
    await takeDown(host);
    const mark = host.calls.length;
    host.answers.set("list_devices", ok([SELF]));
    assert.equal(host.emit("device-event", { type: "device.revoked" }), 1);
    host.refuse(false);
    await advanceUntil(p, () => assert.notEqual(session.connection, null));
    await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 1));
    await p.settle();
    assert.deepEqual(commands(host).slice(mark, mark + 1), ["state"]);
    assert.deepEqual(commands(host).slice(mark).sort(), READS);
    assert.equal(session.subscriptions.length, 2);
    assert.equal(await p.lineText(), null);
  });

  test("a session the program no longer keeps: the call it owed fails, and the page subscribes again and reads afresh", TEST_LIMIT, async () => {
    const { p, host } = await openResumable();
    host.hold("send_text");
    await sendText(p, SENT.text);
    await eventually(() => assert.equal(host.heldCount("send_text"), 1));
    const mark = host.calls.length;
    host.dropSessions();
    await p.expectAlert(DEFAULT_FALLBACK);
    await eventually(() => assert.deepEqual(commands(host).slice(mark).sort(), READS));
    await subscribedTab(host, host.connections);
    assert.equal(await p.lineText(), null);
  });

  test("a refusal ends it for good: calls fail with the fallback text, the line says so, and the tab keeps no credential", TEST_LIMIT, async () => {
    const { p, host } = await openWorkspace();
    host.forget();
    host.cut();
    await assertEnded(p, host);

    await sendText(p, "не дойдёт");
    await p.expectAlert(DEFAULT_FALLBACK);
    assert.ok(!commands(host).includes("send_text"));
    // What the page showed stays.
    assert.equal(await p.testId("devices-list").locator("li").count(), 2);
    await assertApart(p);
  });

  test("the program's bye ends it for good", TEST_LIMIT, async () => {
    const { p, host } = await openWorkspace();
    host.bye();
    await assertEnded(p, host);
    assertNoCredentialSent(host);
  });

  test("on the pairing screen the ended line and the page's alert at its top stay clear of each other, wide and narrow", TEST_LIMIT, async () => {
    const p = await env.openHosted({ answers: { state: ok(snapshot("disconnected")) } });
    const host = env.server.host;
    await p.testId("create-group").waitFor();
    host.forget();
    host.cut();
    await p.expectLine(ENDED_LINE);
    await p.page.locator("form", { has: p.testId("create-group") }).getByLabel("Имя этого устройства").fill("ПК");
    await p.testId("create-group").click();
    await p.expectAlert(DEFAULT_FALLBACK);
    for (const width of [1200, 360]) {
      await p.page.setViewportSize({ width, height: 700 });
      await assertApart(p);
    }
  });

  describe("an impostor ends it for good and learns nothing", () => {
    for (const kind of ["bare session", "echo", "reflect", "made-up proof"]) {
      test(`in place of the program after a cut: ${kind}`, TEST_LIMIT, async () => {
        const { p, host } = await openWorkspace();
        // One text in flight to the program, one typed while the impostor has the connection.
        const inFlight = "ушло к программе";
        const typed = "набрано при самозванце";
        host.hold("send_text");
        await sendText(p, inFlight);
        await eventually(() => assert.equal(host.heldCount("send_text"), 1));
        host.impersonate(kind, { waits: true });
        const connections = host.connections;
        host.cut();
        await eventually(() => assert.equal(host.connections, connections + 1));
        await sendText(p, typed);
        await p.settle();
        host.speak();

        await assertEnded(p, host);
        await p.expectAlert(DEFAULT_FALLBACK);
        const heard = host.frames.filter((f) => f.impostor).map((f) => f.text);
        assert.ok(heard.length > 0);
        for (const text of heard) assert.ok(!text.includes(inFlight), `the impostor heard ${text}`);
        for (const { text } of host.frames) assert.ok(!text.includes(typed), `a frame carried ${text}`);
        assertNoCredentialSent(host);
      });

      test(`in place of the program at launch: ${kind}`, TEST_LIMIT, async () => {
        const p = await env.openHosted({ answers: ANSWERS, prepare: (host) => host.impersonate(kind) });
        const host = env.server.host;
        await assertEnded(p, host);
        assert.equal(await p.page.getByText(OPENING).count(), 1);
        assert.ok(host.frames.length > 0);
        assertNoCredentialSent(host);
      });
    }
  });

  test("a used launch URL gets the ended line, on the loading screen and again after a reload", TEST_LIMIT, async () => {
    const { host } = await openWorkspace();
    const [token] = host.credentials;
    const again = await env.openLaunch(token);
    await assertEnded(again, host);
    assert.equal(await again.page.getByText(OPENING).count(), 1);

    const attempts = host.attempts;
    const reloaded = await env.reloadHosted();
    await reloaded.expectLine(ENDED_LINE);
    assert.equal(await reloaded.page.getByText(OPENING).count(), 1);
    assert.equal(host.attempts, attempts);
  });

  describe("the reconnecting line", () => {
    test("comes when the bridge has been down for 2 s and goes when it is back", TEST_LIMIT, async () => {
      const { p, host, session } = await openResumable();
      await takeDown(host);
      await p.advance(1_900);
      assert.equal(await p.lineText(), null);
      await p.advance(200);
      await p.expectLine(DOWN_LINE);
      // Over the workspace, which stays as it was.
      assert.equal(await p.testId("devices-list").locator("li").count(), 2);
      host.refuse(false);
      await advanceUntil(p, () => assert.notEqual(session.connection, null));
      await p.expectLine(null);
    });

    test("comes on the loading screen when the first connection takes over 2 s", TEST_LIMIT, async () => {
      const p = await env.openHosted({ answers: ANSWERS, prepare: (host) => host.refuse(true) });
      const host = env.server.host;
      await eventually(() => assert.ok(host.attempts >= 1));
      await p.advance(2_000);
      await p.expectLine(DOWN_LINE);
      assert.equal(await p.page.getByText(OPENING).count(), 1);
      host.refuse(false);
      await advanceUntil(p, async () => assert.equal(await p.testId("devices-list").locator("li").count(), 2));
      await p.expectLine(null);
      assert.equal(await p.alertText(), null);
    });
  });
});
