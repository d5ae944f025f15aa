// The browser transport against a fake driver: fetch and WebSocket stand-ins, no browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

new vm.Script(readFileSync(new URL("./driver-transport.js", import.meta.url), "utf8")).runInThisContext();
const { installDriverTransport } = globalThis;

const ORIGIN = "http://127.0.0.1:4321";
const TOKEN = "tok-EN_1";

// Installs the transport in a fake page; `fetch` answers the command calls.
function fakePage(fetch = async () => new Response("null")) {
  const sockets = [];
  const errors = [];
  class FakeSocket extends EventTarget {
    constructor(url, protocols) {
      super();
      Object.assign(this, { url, protocols });
      sockets.push(this);
    }
    open() {
      this.dispatchEvent(new Event("open"));
    }
    fail() {
      this.dispatchEvent(new Event("error"));
      this.dispatchEvent(new Event("close"));
    }
    frame(data) {
      this.dispatchEvent(Object.assign(new Event("message"), { data }));
    }
  }
  const scope = {
    location: { href: ORIGIN + "/index.html" },
    WebSocket: FakeSocket,
    fetch,
    console: { error: (text) => errors.push(text) },
  };
  installDriverTransport(scope, TOKEN);
  const received = [];
  const transport = scope.__LINDEVAR_TRANSPORT__;
  transport.setReceiver((message) => received.push(message));
  const send = (id, cmd, args) => transport.send(JSON.stringify({ kind: "invoke", id, cmd, args }));
  // Lets the transport's pending work run: once, or until `done` holds (for at most 2 s).
  const settle = async (done = () => true) => {
    const deadline = Date.now() + 2000;
    do await new Promise((resolve) => setImmediate(resolve));
    while (!done() && Date.now() < deadline);
  };
  return { socket: sockets[0], sockets, errors, received, send, settle };
}

test("commands go to POST /invoke/{cmd} with the token and come back as answers", async () => {
  const cases = [
    { name: "resolved", status: 200, body: '{"status":"trusted"}', ok: true, value: { status: "trusted" } },
    {
      name: "rejected by the command",
      status: 400,
      body: '"DISCONNECTED: Device is not connected"',
      ok: false,
      value: "DISCONNECTED: Device is not connected",
    },
    {
      name: "refused by the driver",
      status: 401,
      body: '"missing or wrong X-Lindevar-Token"',
      ok: false,
      value: 'the driver answered 401: "missing or wrong X-Lindevar-Token"',
    },
    { name: "not JSON", status: 200, body: "<html>", ok: false, value: "the driver's answer is not JSON: <html>" },
    { name: "no connection", failure: new TypeError("Failed to fetch"), ok: false, value: "Failed to fetch" },
  ];
  for (const c of cases) {
    const requests = [];
    const page = fakePage(async (url, init) => {
      requests.push({ url: String(url), init });
      if (c.failure) throw c.failure;
      return new Response(c.body, { status: c.status });
    });
    page.send(5, "plugin:dialog|open", { text: "привет", ttlSeconds: 900 });
    page.send(6, "state", undefined);
    await page.settle(() => page.received.length === 2);

    assert.equal(requests.length, 2, c.name);
    assert.equal(requests[0].url, ORIGIN + "/invoke/plugin%3Adialog%7Copen", c.name);
    assert.equal(requests[0].init.method, "POST", c.name);
    assert.equal(requests[0].init.headers["X-Lindevar-Token"], TOKEN, c.name);
    assert.deepEqual(JSON.parse(requests[0].init.body), { text: "привет", ttlSeconds: 900 }, c.name);
    assert.equal(requests[1].init.body, "{}", c.name);
    assert.deepEqual(
      page.received.sort((a, b) => a.id - b.id),
      [5, 6].map((id) => ({ kind: "answer", id, ok: c.ok, value: c.value })),
      c.name,
    );
  }
});

test("subscriptions are answered once the socket is open and get the events of their name", async () => {
  const page = fakePage();
  assert.equal(page.sockets.length, 1);
  assert.equal(page.socket.url, "ws://127.0.0.1:4321/events");
  assert.deepEqual(page.socket.protocols, ["lindevar-token." + TOKEN]);

  page.send(1, "plugin:event|listen", { event: "device-event", target: { kind: "Any" }, handler: 7 });
  await page.settle();
  assert.deepEqual(page.received, [], "answered before the socket was open");

  page.socket.open();
  page.send(2, "plugin:event|listen", { event: "device-event", target: { kind: "Any" }, handler: 8 });
  page.send(3, "plugin:event|listen", { event: "clipboard-watching-changed", target: { kind: "Any" }, handler: 9 });
  await page.settle();
  const ids = new Map(page.received.map((m) => [m.id, m.value]));
  assert.ok(page.received.every((m) => m.kind === "answer" && m.ok === true));
  assert.equal(new Set([1, 2, 3].map((id) => ids.get(id))).size, 3, "event ids are distinct");
  assert.equal(page.sockets.length, 1, "one socket for all subscriptions");

  const events = () => page.received.splice(0).filter((m) => m.kind === "event");
  page.received.length = 0;
  page.socket.frame(JSON.stringify({ event: "device-event", payload: { type: "feed.changed" } }));
  assert.deepEqual(
    events(),
    [
      [7, 1],
      [8, 2],
    ].map(([handler, call]) => ({
      kind: "event",
      handler,
      event: { event: "device-event", id: ids.get(call), payload: { type: "feed.changed" } },
    })),
  );

  page.send(4, "plugin:event|unlisten", { event: "device-event", eventId: ids.get(1) });
  await page.settle();
  assert.deepEqual(page.received.splice(0), [{ kind: "answer", id: 4, ok: true, value: null }]);
  page.socket.frame(JSON.stringify({ event: "device-event", payload: null }));
  page.socket.frame(JSON.stringify({ event: "file-progress", payload: {} }));
  page.socket.frame("not json");
  assert.deepEqual(
    events().map((m) => m.handler),
    [8],
  );
});

test("a socket that does not open fails the subscriptions and says so", async () => {
  const page = fakePage();
  page.send(1, "plugin:event|listen", { event: "device-event", target: { kind: "Any" }, handler: 1 });
  page.socket.fail();
  await page.settle();
  assert.deepEqual(page.received, [
    { kind: "answer", id: 1, ok: false, value: "the driver's event socket did not open" },
  ]);
  assert.equal(page.errors.length, 1);
});
