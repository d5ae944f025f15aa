// The page as the page host serves it: the real transport script over a WebSocket to a fake host.
// The bridge comes back by itself after a cut, with what the page missed, and a refusal ends it.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { eventually, ok, snapshot, useBrowser } from "../harness.mjs";
import { DEFAULT_FALLBACK, PHONE, SELF, TEXT_ITEM, sentTextItem } from "../fixtures.mjs";

const SENT = sentTextItem("transfer-sent", "после обрыва");
const ANSWERS = {
  state: ok(snapshot("trusted")),
  list_devices: ok([SELF, PHONE]),
  list_pending_pairings: ok([]),
  get_feed: ok({ items: [TEXT_ITEM] }),
  send_text: ok(SENT),
};

// One browser for the whole file.
const env = useBrowser();

const commands = (host) => host.calls.map((c) => c.cmd);

// Waits until the host has one tab, on its `connections`-th connection, subscribed to both events.
async function subscribedTab(host, connections) {
  await eventually(() => {
    assert.equal(host.connections, connections);
    assert.equal(host.tabs.size, 1);
    assert.equal([...host.tabs][0].subscriptions.length, 2);
  });
}

// Opens the hosted page and waits for its workspace with both lists.
async function openWorkspace(prepare) {
  const p = await env.openHosted({ answers: ANSWERS, prepare });
  const host = env.server.host;
  await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 2));
  await subscribedTab(host, host.connections);
  return { p, host };
}

describe("the page host's bridge", () => {
  test("a launch whose first connection is cut before the session answer still reaches the workspace", async () => {
    const { p, host } = await openWorkspace((fake) => fake.dropLaunches(1));
    assert.equal(host.connections, 2);
    assert.deepEqual(commands(host).slice(0, 1), ["state"]);
    assert.equal(await p.alertText(), null);
    // The token has left the address bar and the tab keeps its secret instead.
    assert.equal(new URL(p.page.url()).hash, "");
    assert.deepEqual(await p.page.evaluate(() => Object.keys(sessionStorage)), ["lindevar.tab"]);
  });

  test("after a cut the page reads what it missed and its next call goes through, without a reload", async () => {
    const { p, host } = await openWorkspace();
    const loads = await p.page.evaluate(() => performance.getEntriesByType("navigation").length);
    const before = host.calls.length;
    host.cut();
    // Back at once: the subscriptions again, then the state and the three lists, as at start-up.
    await eventually(() =>
      assert.deepEqual(commands(host).slice(before).sort(), ["get_feed", "list_devices", "list_pending_pairings", "state"]),
    );
    await subscribedTab(host, 2);

    await p.page.locator("textarea").fill(SENT.text);
    await p.testId("text-send").click();
    await eventually(() => assert.deepEqual(host.calls.at(-1), { cmd: "send_text", args: { text: SENT.text, ttlSeconds: 900 } }));
    await eventually(async () => assert.equal(await p.testId("feed").locator("pre").first().textContent(), SENT.text));
    assert.equal(await p.alertText(), null);
    assert.equal(await p.page.evaluate(() => performance.getEntriesByType("navigation").length), loads);
  });

  test("events reach the page after a resume", async () => {
    const { p, host } = await openWorkspace();
    host.cut();
    await subscribedTab(host, 2);
    await p.settle();
    const before = host.calls.length;
    host.answers.set("list_devices", ok([SELF]));
    assert.equal(host.emit("device-event", { type: "device.revoked" }), 1);
    await eventually(async () => assert.equal(await p.testId("devices-list").locator("li").count(), 1));
    assert.deepEqual(commands(host).slice(before, before + 1), ["state"]);
  });

  test("a refusal ends the retries: calls fail with the fallback text and the tab keeps no credential", async () => {
    const { p, host } = await openWorkspace();
    host.forget();
    host.cut();
    await eventually(() => assert.equal(host.connections, 2));
    await p.advance(60_000);
    await p.settle();
    assert.equal(host.connections, 2);
    assert.deepEqual(await p.page.evaluate(() => Object.keys(sessionStorage)), []);

    await p.page.locator("textarea").fill("не дойдёт");
    await p.testId("text-send").click();
    await p.expectAlert(DEFAULT_FALLBACK);
    assert.ok(!commands(host).includes("send_text"));
    // What the page showed stays.
    assert.equal(await p.testId("devices-list").locator("li").count(), 2);
  });
});
