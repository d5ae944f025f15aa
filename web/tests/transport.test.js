import { readFileSync } from "node:fs";
import { webcrypto } from "node:crypto";
import vm from "node:vm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { VECTOR, hostProof, randomHex, tabProof, tabSecret } from "../browser/bridge-proofs.mjs";

// The page host's transport script, run as the browser runs it: a classic script in a scope of its
// own, here with a fake WebSocket, storage, address, document and timers, and node's WebCrypto.
// The test plays the host, with proofs from node's own HMAC.
const SOURCE = readFileSync(new URL("../src/shell/transport.js", import.meta.url), "utf8");

const TOKEN = "a".repeat(64);
const SECRET = "b".repeat(64);
const UNREACHABLE = "the program is not reachable";
const REFUSED = 1008;
const TOKEN_KEY = "lindevar.launch";
const HEX = /^[0-9a-f]{64}$/;
const SECRET_KEY = "lindevar.tab";
const DOWN_LINE = "Нет связи с Lindevar. Переподключаемся…";
const ENDED_LINE = "Эта страница отключена от Lindevar. Откройте её заново: пункт «Открыть» в меню значка Lindevar.";

// Every tab a test opened, for the check after it that no frame ever carried a credential.
let opened = [];

// Lets WebCrypto's work (on node's thread pool, not on the faked timers) finish until `condition`.
async function until(condition, what) {
  const deadline = performance.now() + 5_000;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// The little of a document the transport uses: a body (absent until parsed) to put its line in.
function fakeDocument(parsed) {
  const listeners = new Map();
  const body = {
    children: [],
    prepend(element) {
      element.remove();
      this.children.unshift(element);
      element.parentNode = body;
    },
  };
  const document = {
    body: parsed ? body : null,
    createElement: (tag) => ({
      tagName: tag.toUpperCase(),
      className: "",
      textContent: "",
      attributes: {},
      parentNode: null,
      setAttribute(name, value) {
        this.attributes[name] = String(value);
      },
      remove() {
        if (this.parentNode) this.parentNode.children.splice(this.parentNode.children.indexOf(this), 1);
        this.parentNode = null;
      },
    }),
    addEventListener: (type, fn) => listeners.set(type, [...(listeners.get(type) ?? []), fn]),
    finishParsing() {
      document.body = body;
      for (const fn of listeners.get("DOMContentLoaded") ?? []) fn({});
    },
  };
  return document;
}

// A tab: its storage outlives a reload (open another tab over the same storage).
// `refuseSockets`: the browser refuses to make a WebSocket at all. `random`: a byte that fills every
// "random" value (nonces, the page load's id), for the shared figures. `parsed`: the body exists.
function openTab({ hash = "", storage = new Map(), refuseSockets = false, random, parsed = true } = {}) {
  const tab = { sockets: [], received: [], storage, address: null, windowListeners: new Map(), credentials: new Set() };
  const launchToken = /^#launch=(.*)$/.exec(hash)?.[1];
  if (launchToken) tab.credentials.add(launchToken);
  for (const value of storage.values()) tab.credentials.add(value);
  opened.push(tab);

  class FakeSocket {
    constructor(url) {
      if (refuseSockets) throw new Error("refused by the page's policy");
      this.url = url;
      this.readyState = 0;
      this.frames = [];
      this.sent = [];
      this.listeners = new Map();
      tab.sockets.push(this);
    }
    addEventListener(type, fn) {
      this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
    }
    fire(type, event = {}) {
      for (const fn of this.listeners.get(type) ?? []) fn(event);
    }
    send(text) {
      if (this.readyState === 0) throw new Error("still connecting");
      // A closed socket drops what it is given, as a browser's does.
      if (this.readyState !== 1) return;
      this.frames.push(text);
      this.sent.push(JSON.parse(text));
    }
    close() {
      this.readyState = 3;
    }
    // The host's side.
    open() {
      this.readyState = 1;
      this.fire("open");
    }
    receive(message) {
      this.fire("message", { data: typeof message === "string" ? message : JSON.stringify(message) });
    }
    drop(code = 1006) {
      this.readyState = 3;
      this.fire("close", { code });
    }
    // The page's frames among what the tab sent (no handshake frames, no acks).
    invokes() {
      return this.sent.filter((m) => m.kind === "invoke").map((m) => m.id);
    }
  }

  const location = { hash, pathname: "/", search: "?x=1", host: "127.0.0.1:4100" };
  const scope = {
    location,
    history: {
      state: null,
      replaceState(state, title, url) {
        tab.address = url;
        location.hash = "";
      },
    },
    sessionStorage: {
      getItem: (key) => (storage.has(key) ? storage.get(key) : null),
      setItem: (key, value) => {
        storage.set(key, String(value));
        tab.credentials.add(String(value));
      },
      removeItem: (key) => storage.delete(key),
    },
    WebSocket: FakeSocket,
    crypto: random === undefined ? webcrypto : { subtle: webcrypto.subtle, getRandomValues: (bytes) => bytes.fill(random) },
    document: fakeDocument(parsed),
    // Looked up at each call, so the test's fake timers drive the script.
    setTimeout: (...args) => setTimeout(...args),
    clearTimeout: (...args) => clearTimeout(...args),
  };
  scope.window = {
    addEventListener: (type, fn) => tab.windowListeners.set(type, [...(tab.windowListeners.get(type) ?? []), fn]),
  };
  tab.document = scope.document;
  vm.runInNewContext(SOURCE, scope);
  tab.transport = scope.window.__LINDEVAR_TRANSPORT__;
  tab.transport.setReceiver((message) => tab.received.push(JSON.parse(JSON.stringify(message))));
  tab.socket = () => tab.sockets[tab.sockets.length - 1];
  tab.called = [];
  tab.call = (id, cmd = "state") => {
    tab.called.push(id);
    tab.transport.send(JSON.stringify({ kind: "invoke", id, cmd, args: {} }));
  };
  tab.fireWindow = (type, event = {}) => {
    for (const fn of tab.windowListeners.get(type) ?? []) fn(event);
  };
  // The connection line's text, or null; there is never more than one.
  tab.line = () => {
    const lines = (tab.document.body?.children ?? []).filter((e) => e.className === "connection-line");
    expect(lines.length).toBeLessThanOrEqual(1);
    if (lines.length === 0) return null;
    expect(lines[0].attributes.role).toBe("alert");
    return lines[0].textContent;
  };

  // Plays the host's handshake on the current socket up to the tab's launch or resume, checking
  // the tab's proof; resolves with what the session answer needs.
  tab.prove = async ({ hostNonce = randomHex() } = {}) => {
    // The next connection, once its pause is over.
    for (let waited = 0; tab.socket().readyState === 3; waited += 50) {
      expect(waited).toBeLessThan(10_000);
      vi.advanceTimersByTime(50);
    }
    const socket = tab.socket();
    if (socket.readyState === 0) socket.open();
    const hello = socket.sent.at(-1);
    expect(hello).toEqual({ kind: "hello", nonce: expect.stringMatching(/^[0-9a-f]{64}$/) });
    const from = socket.sent.length;
    socket.receive({ kind: "challenge", nonce: hostNonce });
    await until(() => socket.sent.length > from, "the tab's proof");
    const frame = socket.sent[from];
    const mode = frame.kind;
    const key = storage.get(mode === "launch" ? TOKEN_KEY : SECRET_KEY);
    expect(frame.proof).toBe(tabProof(key, mode, hostNonce, hello.nonce));
    return { socket, frame, mode, key, hostNonce, tabNonce: hello.nonce };
  };
  // The host's session answer with its good proof; a launch's confirm is checked.
  tab.answer = ({ socket, mode, key, hostNonce, tabNonce }, { resumed = false, received = 0 } = {}) => {
    const from = socket.sent.length;
    socket.receive({ kind: "session", proof: hostProof(key, mode, hostNonce, tabNonce), resumed, received });
    if (mode === "launch") {
      const secret = tabSecret(key, hostNonce);
      expect(socket.sent[from]).toEqual({ kind: "confirm", proof: tabProof(secret, "confirm", hostNonce, tabNonce) });
      expect([...storage]).toEqual([[SECRET_KEY, secret]]);
    }
    return socket;
  };
  tab.session = async (options) => tab.answer(await tab.prove(), options);
  // The host's numbered messages on the current socket.
  tab.deliver = (seq, message) => tab.socket().receive({ ...message, seq });
  return tab;
}

const unreachable = (id) => ({ kind: "answer", id, ok: false, value: UNREACHABLE });
// Failed while the bridge comes back, not for good.
const lost = (id) => ({ ...unreachable(id), lost: true });
const answer = (id, value = "x") => ({ kind: "answer", id, ok: true, value });
const withSecret = () => ({ storage: new Map([[SECRET_KEY, SECRET]]) });

beforeEach(() => {
  opened = [];
  // setImmediate stays real: WebCrypto's results come through it.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
});

afterEach(() => {
  vi.useRealTimers();
  for (const tab of opened) {
    for (const socket of tab.sockets) {
      for (const frame of socket.frames) {
        for (const credential of tab.credentials) expect(frame).not.toContain(credential);
      }
    }
  }
});

describe("the shared figures", () => {
  it("the test's host computes them", () => {
    const { token, hostNonce: nh, tabNonce: nt } = VECTOR;
    expect(tabSecret(token, nh)).toBe(VECTOR.secret);
    expect(tabProof(token, "launch", nh, nt)).toBe(VECTOR.tabLaunch);
    expect(hostProof(token, "launch", nh, nt)).toBe(VECTOR.hostLaunch);
    expect(tabProof(VECTOR.secret, "confirm", nh, nt)).toBe(VECTOR.tabConfirm);
    expect(tabProof(VECTOR.secret, "resume", nh, nt)).toBe(VECTOR.tabResume);
    expect(hostProof(VECTOR.secret, "resume", nh, nt)).toBe(VECTOR.hostResume);
  });

  it("the transport proves, derives its secret and checks the host with them", async () => {
    const tab = openTab({ hash: `#launch=${VECTOR.token}`, random: 0xbb });
    tab.socket().open();
    expect(tab.socket().sent).toEqual([{ kind: "hello", nonce: VECTOR.tabNonce }]);
    tab.socket().receive({ kind: "challenge", nonce: VECTOR.hostNonce });
    await until(() => tab.socket().sent.length === 2, "the launch");
    expect(tab.socket().sent[1]).toEqual({ kind: "launch", proof: VECTOR.tabLaunch, load: expect.stringMatching(HEX) });
    tab.socket().receive({ kind: "session", proof: VECTOR.hostLaunch, resumed: false, received: 0 });
    expect(tab.socket().sent[2]).toEqual({ kind: "confirm", proof: VECTOR.tabConfirm });
    expect([...tab.storage]).toEqual([[SECRET_KEY, VECTOR.secret]]);

    tab.socket().drop();
    tab.socket().open();
    tab.socket().receive({ kind: "challenge", nonce: VECTOR.hostNonce });
    await until(() => tab.socket().sent.length === 2, "the resume");
    expect(tab.socket().sent[1]).toEqual({ kind: "resume", proof: VECTOR.tabResume, load: "bb".repeat(32), received: 0 });
    tab.socket().receive({ kind: "session", proof: VECTOR.hostResume, resumed: false, received: 0 });
    tab.call(1);
    expect(tab.socket().invokes()).toEqual([1]);
  });
});

describe("credentials", () => {
  it("a launch token leaves the address bar, waits in storage until traded, and gives way to the secret", async () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    expect(tab.address).toBe("/?x=1");
    expect([...tab.storage]).toEqual([[TOKEN_KEY, TOKEN]]);
    expect(tab.sockets.map((s) => s.url)).toEqual(["ws://127.0.0.1:4100/.lindevar/bridge"]);

    // Calls made before the session wait for it and then go in order, behind the confirm.
    tab.call(1);
    tab.call(2);
    const proved = await tab.prove();
    expect(proved.frame).toEqual({ kind: "launch", proof: expect.any(String), load: expect.stringMatching(HEX) });
    expect(tab.socket().invokes()).toEqual([]);
    tab.answer(proved);
    expect(tab.socket().sent.slice(2).map((m) => m.kind)).toEqual(["confirm", "invoke", "invoke"]);
    expect(tab.socket().invokes()).toEqual([1, 2]);
    // The handshake is the transport's own; the page hears nothing of it.
    expect(tab.received).toEqual([]);

    tab.call(3);
    expect(tab.socket().invokes()).toEqual([1, 2, 3]);
  });

  it("a launch whose socket closes before the session tries again at once with the token, as does a reload", async () => {
    const storage = new Map();
    const tab = openTab({ hash: `#launch=${TOKEN}`, storage });
    tab.call(1);
    const first = await tab.prove();
    first.socket.drop();
    expect(tab.sockets).toHaveLength(2);
    const second = await tab.prove();
    expect(second.mode).toBe("launch");
    // A fresh nonce for every connection.
    expect(second.tabNonce).not.toBe(first.tabNonce);
    expect(tab.received).toEqual([]);

    // Reloaded before the trade: the new page finds the token where the old one left it.
    const reloaded = openTab({ storage });
    await reloaded.session();
    const traded = storage.get(SECRET_KEY);

    const later = openTab({ storage });
    const resumed = await later.prove();
    expect(resumed.frame).toEqual({ kind: "resume", proof: expect.any(String), load: expect.stringMatching(/^[0-9a-f]{64}$/), received: 0 });
    expect(resumed.key).toBe(traded);
  });

  it("each page load has its own id, kept for all its connections", async () => {
    const storage = new Map([[SECRET_KEY, SECRET]]);
    const tab = openTab({ storage });
    const loads = [(await tab.prove()).frame.load];
    tab.socket().drop();
    loads.push((await tab.prove()).frame.load);
    loads.push((await openTab({ storage }).prove()).frame.load);
    expect(loads[1]).toBe(loads[0]);
    expect(loads[2]).not.toBe(loads[0]);
  });

  it("a new launch in a tab that has a secret starts over with the token", async () => {
    const storage = new Map([[SECRET_KEY, SECRET]]);
    const tab = openTab({ hash: `#launch=${TOKEN}`, storage });
    expect(storage.has(SECRET_KEY)).toBe(false);
    expect((await tab.prove()).mode).toBe("launch");
  });

  it("a socket that cannot even be made ends it", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}`, refuseSockets: true });
    tab.call(1);
    expect(tab.received).toEqual([unreachable(1)]);
    expect([...tab.storage]).toEqual([]);
    expect(tab.line()).toBe(ENDED_LINE);
  });

  it("without a credential no socket opens, every call fails at once, and the page says it is cut off", () => {
    for (const storage of [new Map(), new Map([[SECRET_KEY, "not-hex"]])]) {
      const tab = openTab({ hash: "#launch=short", storage, parsed: false });
      tab.call(1);
      expect(tab.sockets).toEqual([]);
      expect(tab.received).toEqual([unreachable(1)]);
      // Drawn once the body is there.
      expect(tab.line()).toBe(null);
      tab.document.finishParsing();
      expect(tab.line()).toBe(ENDED_LINE);
    }
  });
});

// Each ends the bridge for good: what was waiting fails as unreachable (not as lost), the tab
// forgets both credentials, says so, and never connects again.
describe("ending for good", () => {
  const launchTab = () => openTab({ hash: `#launch=${TOKEN}` });
  const resumeTab = () => openTab(withSecret());
  const bogus = () => randomHex();
  // Opens the socket and answers the hello with a challenge; resolves once the tab has proved.
  const challenged = (tab) => tab.prove();
  // The tab's proof back as the host's, with its own nonce as the challenge.
  const reflect = async (tab) => {
    const socket = tab.socket();
    socket.open();
    const nonce = socket.sent[0].nonce;
    socket.receive({ kind: "challenge", nonce });
    await until(() => socket.sent.length === 2, "the proof");
    socket.receive({ kind: "session", proof: socket.sent[1].proof, resumed: false, received: 0 });
  };
  const sessionWith = async (tab, fields) => {
    const p = await challenged(tab);
    p.socket.receive({ kind: "session", proof: hostProof(p.key, p.mode, p.hostNonce, p.tabNonce), ...fields });
  };
  const live = async (tab) => tab.session();

  const cases = [
    { name: "a refusal of a launch token (used or expired)", open: launchTab, act: (tab) => tab.socket().open() || tab.socket().drop(REFUSED) },
    {
      name: "a refusal of a secret (the program restarted)",
      open: resumeTab,
      act: async (tab) => (await challenged(tab)).socket.drop(REFUSED),
    },
    { name: "a bare session for the hello", open: launchTab, act: (tab) => tab.socket().open() || tab.socket().receive({ kind: "session" }) },
    { name: "a bare session for the proof", open: resumeTab, act: async (tab) => (await challenged(tab)).socket.receive({ kind: "session" }) },
    { name: "a frame before the hello", open: resumeTab, act: (tab) => tab.socket().receive({ kind: "challenge", nonce: bogus() }) },
    { name: "the tab's own hello echoed", open: launchTab, act: (tab) => tab.socket().open() || tab.socket().receive(tab.socket().sent[0]) },
    {
      name: "a challenge whose nonce is not 64 lower-case hex",
      open: resumeTab,
      act: (tab) => tab.socket().open() || tab.socket().receive({ kind: "challenge", nonce: bogus().toUpperCase() }),
    },
    {
      name: "a second challenge while the tab proves",
      open: resumeTab,
      act: (tab) => {
        tab.socket().open();
        tab.socket().receive({ kind: "challenge", nonce: bogus() });
        tab.socket().receive({ kind: "challenge", nonce: bogus() });
      },
    },
    { name: "a made-up proof", open: resumeTab, act: (tab) => sessionWith(tab, { proof: bogus(), resumed: false, received: 0 }) },
    { name: "the tab's own proof reflected", open: launchTab, act: reflect },
    { name: "the tab's own proof reflected, on a resume", open: resumeTab, act: reflect },
    {
      name: "the host's proof for the other mode",
      open: launchTab,
      act: async (tab) => {
        const p = await challenged(tab);
        p.socket.receive({ kind: "session", proof: hostProof(p.key, "resume", p.hostNonce, p.tabNonce), resumed: false, received: 0 });
      },
    },
    {
      name: "a session answer replayed from an earlier connection",
      open: resumeTab,
      act: async (tab) => {
        const p = await challenged(tab);
        const replayed = { kind: "session", proof: hostProof(p.key, p.mode, p.hostNonce, p.tabNonce), resumed: false, received: 0 };
        p.socket.drop();
        const again = await tab.prove({ hostNonce: p.hostNonce });
        again.socket.receive(replayed);
      },
    },
    { name: "a session that is not JSON", open: resumeTab, act: async (tab) => (await challenged(tab)).socket.receive("{session") },
    {
      name: "a binary frame for the session",
      open: resumeTab,
      act: async (tab) => (await challenged(tab)).socket.fire("message", { data: new ArrayBuffer(8) }),
    },
    { name: "a session whose resumed is not a boolean", open: resumeTab, act: (tab) => sessionWith(tab, { resumed: "no", received: 0 }) },
    { name: "a session with a negative count", open: resumeTab, act: (tab) => sessionWith(tab, { resumed: false, received: -1 }) },
    { name: "a new session that has frames", open: resumeTab, act: (tab) => sessionWith(tab, { resumed: false, received: 3 }) },
    { name: "a resumed session for a launch", open: launchTab, act: (tab) => sessionWith(tab, { resumed: true, received: 0 }) },
    { name: "a resumed session in a page load that has had none", open: resumeTab, act: (tab) => sessionWith(tab, { resumed: true, received: 0 }) },
    {
      name: "an answer before the session",
      open: resumeTab,
      act: async (tab) => (await challenged(tab)).socket.receive({ kind: "answer", id: 1, ok: true, value: "x", seq: 1 }),
    },
    { name: "a bye before the session", open: resumeTab, act: async (tab) => (await challenged(tab)).socket.receive({ kind: "bye" }) },
    { name: "the program's bye", open: resumeTab, act: async (tab) => (await live(tab)).receive({ kind: "bye" }) },
    { name: "a message without seq", open: resumeTab, act: async (tab) => (await live(tab)).receive(answer(1)) },
    { name: "a seq of 0", open: resumeTab, act: async (tab) => (await live(tab)).receive({ ...answer(1), seq: 0 }) },
    { name: "a seq that skips one", open: resumeTab, act: async (tab) => (await live(tab)).receive({ ...answer(1), seq: 2 }) },
    { name: "a seq that is not a number", open: resumeTab, act: async (tab) => (await live(tab)).receive({ ...answer(1), seq: "1" }) },
    { name: "an unknown kind", open: resumeTab, act: async (tab) => (await live(tab)).receive({ kind: "session", seq: 1 }) },
    { name: "a message that is not JSON", open: resumeTab, act: async (tab) => (await live(tab)).receive("[1,") },
    {
      name: "a binary message",
      open: resumeTab,
      act: async (tab) => (await live(tab)).fire("message", { data: new ArrayBuffer(2) }),
    },
    {
      name: "a resumed session that has more frames than were sent",
      open: resumeTab,
      act: async (tab) => {
        await tab.session();
        tab.call(9);
        tab.socket().drop();
        tab.answer(await tab.prove(), { resumed: true, received: 3 });
      },
    },
    {
      name: "a resumed session that has fewer frames than it answered",
      open: resumeTab,
      act: async (tab) => {
        await tab.session();
        tab.call(8);
        tab.call(9);
        tab.deliver(1, answer(9));
        tab.socket().drop();
        tab.answer(await tab.prove(), { resumed: true, received: 1 });
      },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const tab = c.open();
      tab.call(1);
      await c.act(tab);
      // Every call not answered fails, once, for good.
      const answered = tab.received.filter((m) => m.ok === true).map((m) => m.id);
      const failed = tab.called.filter((id) => !answered.includes(id));
      expect(tab.received).toEqual([...answered.map((id) => answer(id)), ...failed.map(unreachable)]);
      expect([...tab.storage]).toEqual([]);
      expect(tab.line()).toBe(ENDED_LINE);
      expect(tab.socket().readyState).toBe(3);

      const sockets = tab.sockets.length;
      vi.advanceTimersByTime(60_000);
      tab.fireWindow("online");
      tab.fireWindow("pageshow", { persisted: true });
      tab.call(2);
      expect(tab.sockets).toHaveLength(sockets);
      expect(tab.received.at(-1)).toEqual(unreachable(2));
    });
  }

  it("a refusal is only a close before the session: the same code after one is a cut like any other", async () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    (await tab.session()).drop(REFUSED);
    expect(tab.sockets).toHaveLength(2);
    expect(tab.line()).toBe(null);
    expect(tab.storage.has(SECRET_KEY)).toBe(true);
  });
});

describe("the host's messages", () => {
  it("are taken in order without their seq; one sent again after a resume is skipped", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    tab.call(1);
    tab.deliver(1, { kind: "event", handler: 4, event: { event: "device-event", id: 2, payload: null } });
    tab.deliver(2, answer(1));
    tab.deliver(2, answer(1));
    tab.deliver(1, { kind: "event", handler: 4, event: { event: "device-event", id: 2, payload: null } });
    expect(tab.received).toEqual([{ kind: "event", handler: 4, event: { event: "device-event", id: 2, payload: null } }, answer(1)]);
  });

  it("are acknowledged within 250 ms, and at once after 32", async () => {
    const tab = openTab(withSecret());
    const socket = await tab.session();
    const acks = () => socket.sent.filter((m) => m.kind === "ack");
    // Nothing taken, nothing to acknowledge.
    vi.advanceTimersByTime(1_000);
    expect(acks()).toEqual([]);

    tab.deliver(1, { kind: "event", handler: 1, event: {} });
    vi.advanceTimersByTime(100);
    tab.deliver(2, { kind: "event", handler: 1, event: {} });
    vi.advanceTimersByTime(149);
    expect(acks()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(acks()).toEqual([{ kind: "ack", received: 2 }]);

    for (let seq = 3; seq <= 34; seq += 1) tab.deliver(seq, { kind: "event", handler: 1, event: {} });
    expect(acks()).toEqual([
      { kind: "ack", received: 2 },
      { kind: "ack", received: 34 },
    ]);
    vi.advanceTimersByTime(1_000);
    expect(acks()).toHaveLength(2);
    // Acknowledgements are not the page's frames: the host does not count them.
    tab.call(1);
    socket.drop();
    const resumed = await tab.prove();
    expect(resumed.frame.received).toBe(34);
    tab.answer(resumed, { resumed: true, received: 0 });
    expect(tab.socket().invokes()).toEqual([1]);
  });
});

describe("a cut", () => {
  it("resumes the session: the tab sends again only what the host lacks, then what waited; nothing fails", async () => {
    const tab = openTab(withSecret());
    const first = await tab.session();
    for (const id of [1, 2, 3]) tab.call(id);
    tab.deliver(1, answer(1));
    first.drop();
    tab.call(4);
    // Not told anything: no call failed and the host kept the page's subscriptions.
    expect(tab.received).toEqual([answer(1)]);

    const resumed = await tab.prove();
    expect(resumed.frame.received).toBe(1);
    expect(resumed.frame.load).toBe(first.sent[1].load);
    expect(tab.socket().invokes()).toEqual([]);
    tab.answer(resumed, { resumed: true, received: 2 });
    expect(tab.socket().invokes()).toEqual([3, 4]);
    tab.deliver(1, answer(1));
    tab.deliver(2, answer(2));
    tab.deliver(3, answer(3));
    tab.deliver(4, answer(4));
    expect(tab.received).toEqual([answer(1), answer(2), answer(3), answer(4)]);
    expect(tab.line()).toBe(null);
  });

  it("an answer tells the tab the host had that frame and those before it", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    for (const id of [1, 2, 3]) tab.call(id);
    tab.deliver(1, answer(2));
    tab.socket().drop();
    tab.answer(await tab.prove(), { resumed: true, received: 2 });
    expect(tab.socket().invokes()).toEqual([3]);
    tab.socket().drop();
    tab.answer(await tab.prove(), { resumed: true, received: 3 });
    expect(tab.socket().invokes()).toEqual([]);
  });

  it("a session the host no longer has fails what it owed as lost, sends what waited, then tells the page", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    tab.call(1);
    tab.call(2);
    tab.deliver(1, answer(1));
    tab.socket().drop();
    tab.call(3);
    const proved = await tab.prove();
    expect(proved.frame.received).toBe(1);
    tab.answer(proved, { resumed: false, received: 0 });
    expect(tab.received).toEqual([answer(1), lost(2), { kind: "resumed" }]);
    expect(tab.socket().invokes()).toEqual([3]);
    // A new session counts from 1 again; an ack says so.
    tab.deliver(1, answer(3));
    vi.advanceTimersByTime(250);
    expect(tab.socket().sent.at(-1)).toEqual({ kind: "ack", received: 1 });
  });

  it("a call the page makes again as its answer comes back lost waits behind the older ones", async () => {
    const tab = openTab(withSecret());
    tab.transport.setReceiver((message) => {
      tab.received.push(message);
      if (message.lost) tab.call(message.id + 100);
    });
    await tab.session();
    tab.call(1);
    tab.socket().drop();
    tab.call(2);
    tab.answer(await tab.prove(), { resumed: false, received: 0 });
    expect(tab.socket().invokes()).toEqual([2, 101]);
  });

  it("comes back at once, then after growing pauses; a session that lasts starts them over", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    vi.advanceTimersByTime(5_000);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(2);

    // Each further attempt fails before its session: the pauses grow, the last one repeats.
    const waited = [];
    for (let attempt = 0; attempt < 7; attempt += 1) {
      const count = tab.sockets.length;
      tab.socket().open();
      expect(tab.socket().sent.map((m) => m.kind)).toEqual(["hello"]);
      tab.socket().drop();
      let ms = 0;
      while (tab.sockets.length === count) {
        vi.advanceTimersByTime(50);
        ms += 50;
        expect(ms).toBeLessThanOrEqual(10_000);
      }
      waited.push(ms);
    }
    expect(waited).toEqual([250, 500, 1000, 2000, 4000, 4000, 4000]);

    // A session the host ends at once does not: the pauses go on growing.
    (await tab.session({ resumed: true, received: 0 })).drop();
    expect(tab.sockets).toHaveLength(9);
    vi.advanceTimersByTime(4_000);
    expect(tab.sockets).toHaveLength(10);
    await tab.session({ resumed: true, received: 0 });
    vi.advanceTimersByTime(5_000);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(11);
  });

  it("a peer that says nothing is let go after 10 s and tried again, not taken for a refusal", async () => {
    const tab = openTab(withSecret());
    tab.socket().open();
    vi.advanceTimersByTime(9_999);
    expect(tab.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(tab.sockets[0].readyState).toBe(3);
    expect(tab.sockets).toHaveLength(2);
    // The old socket's close, when it comes, changes nothing.
    tab.sockets[0].drop(REFUSED);
    expect(tab.sockets).toHaveLength(2);
    await tab.session();
    expect(tab.storage.get(SECRET_KEY)).toBe(SECRET);
  });

  it("a call made while it is down waits 120 s for a session, then fails as lost", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    tab.socket().drop();
    tab.socket().drop();
    tab.call(1);
    vi.advanceTimersByTime(60_000);
    tab.call(2);
    vi.advanceTimersByTime(60_000);
    expect(tab.received).toEqual([lost(1)]);
    // The host kept the session (it may keep one longer than that): the page's subscriptions
    // stand, so it is not told to make them again.
    tab.answer(await tab.prove(), { resumed: true, received: 0 });
    expect(tab.socket().invokes()).toEqual([2]);
    expect(tab.received).toEqual([lost(1)]);
  });

  it("a launch's own session is resumed after a cut, under the same page load", async () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    const launched = await tab.prove();
    tab.answer(launched);
    tab.call(1);
    tab.socket().drop();
    const resumed = await tab.prove();
    expect(resumed.mode).toBe("resume");
    expect(resumed.frame.load).toBe(launched.frame.load);
    tab.answer(resumed, { resumed: true, received: 1 });
    expect(tab.socket().invokes()).toEqual([]);
    tab.deliver(1, answer(1));
    expect(tab.received).toEqual([answer(1)]);
  });

  it("calls the host had fail as lost once it is down 120 s, and the page load then starts a new session", async () => {
    const tab = openTab(withSecret());
    const first = await tab.session();
    const load = first.sent[1].load;
    tab.call(1);
    tab.socket().drop();
    vi.advanceTimersByTime(119_999);
    expect(tab.received).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(tab.received).toEqual([lost(1)]);
    // Under a new id the old session, kept or not, can never answer the call after all.
    const proved = await tab.prove();
    expect(proved.frame.load).toMatch(HEX);
    expect(proved.frame.load).not.toBe(load);
    expect(proved.frame.received).toBe(0);
    tab.answer(proved, { resumed: false, received: 0 });
    expect(tab.received).toEqual([lost(1), { kind: "resumed" }]);
    expect(tab.socket().invokes()).toEqual([]);
  });

  it("a first session that comes after a call gave up tells the page, which reads again", async () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    tab.call(1);
    vi.advanceTimersByTime(120_000);
    expect(tab.received).toEqual([lost(1)]);
    await tab.session();
    expect(tab.received).toEqual([lost(1), { kind: "resumed" }]);
  });

  it("a page back from the back/forward cache, or back online, connects without waiting out the pause", async () => {
    const tab = openTab(withSecret());
    await tab.session();
    tab.socket().drop();
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(2);
    tab.fireWindow("pageshow", { persisted: true });
    expect(tab.sockets).toHaveLength(3);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(4);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(4);
    tab.fireWindow("online");
    expect(tab.sockets).toHaveLength(5);

    // A socket the cache closed without telling; its close event, when it comes, changes nothing.
    const closed = await tab.session({ resumed: true, received: 0 });
    closed.readyState = 3;
    tab.fireWindow("pageshow", { persisted: true });
    expect(tab.sockets).toHaveLength(6);
    closed.drop();
    tab.fireWindow("pageshow", { persisted: false });
    expect(tab.sockets).toHaveLength(6);
    await tab.session({ resumed: true, received: 0 });
    tab.fireWindow("pageshow", { persisted: true });
    tab.fireWindow("online");
    vi.advanceTimersByTime(60_000);
    expect(tab.sockets).toHaveLength(6);
  });
});

describe("the connection line", () => {
  it("shows once the bridge has been down for 2 s, from the load on, and goes with the session", async () => {
    const tab = openTab(withSecret());
    vi.advanceTimersByTime(1_999);
    expect(tab.line()).toBe(null);
    vi.advanceTimersByTime(1);
    expect(tab.line()).toBe(DOWN_LINE);
    await tab.session();
    expect(tab.line()).toBe(null);

    // A cut mended within 2 s shows nothing; one that lasts does, however many tries it takes.
    tab.socket().drop();
    vi.advanceTimersByTime(1_500);
    await tab.session({ resumed: true, received: 0 });
    vi.advanceTimersByTime(5_000);
    expect(tab.line()).toBe(null);
    tab.socket().drop();
    tab.socket().drop();
    vi.advanceTimersByTime(1_999);
    expect(tab.line()).toBe(null);
    vi.advanceTimersByTime(1);
    expect(tab.line()).toBe(DOWN_LINE);
    await tab.session({ resumed: true, received: 0 });
    expect(tab.line()).toBe(null);
  });

  it("gives way to the ended line, which stays", async () => {
    const tab = openTab(withSecret());
    vi.advanceTimersByTime(2_000);
    expect(tab.line()).toBe(DOWN_LINE);
    tab.socket().open();
    tab.socket().drop(REFUSED);
    expect(tab.line()).toBe(ENDED_LINE);
    vi.advanceTimersByTime(60_000);
    expect(tab.line()).toBe(ENDED_LINE);
  });
});
