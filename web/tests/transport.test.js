import { readFileSync } from "node:fs";
import vm from "node:vm";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The page host's transport script, run as the browser runs it: a classic script in a scope of its
// own, here with a fake WebSocket, storage, address and timers.
const SOURCE = readFileSync(new URL("../src/shell/transport.js", import.meta.url), "utf8");

const TOKEN = "a".repeat(64);
const SECRET = "b".repeat(64);
const OTHER_SECRET = "c".repeat(64);
const UNREACHABLE = "the program is not reachable";
const REFUSED = 1008;

// A tab: its storage outlives a reload (open another tab over the same storage).
// `refuseSockets`: the browser refuses to make a WebSocket at all.
function openTab({ hash = "", storage = new Map(), refuseSockets = false } = {}) {
  const tab = { sockets: [], received: [], storage, address: null, windowListeners: new Map() };

  class FakeSocket {
    constructor(url) {
      if (refuseSockets) throw new Error("refused by the page's policy");
      this.url = url;
      this.readyState = 0;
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
      if (this.readyState !== 1) throw new Error("not open");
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
      this.fire("message", { data: JSON.stringify(message) });
    }
    drop(code = 1006) {
      this.readyState = 3;
      this.fire("close", { code });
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
      setItem: (key, value) => storage.set(key, String(value)),
      removeItem: (key) => storage.delete(key),
    },
    WebSocket: FakeSocket,
    // Looked up at each call, so the test's fake timers drive the script.
    setTimeout: (...args) => setTimeout(...args),
    clearTimeout: (...args) => clearTimeout(...args),
  };
  scope.window = {
    addEventListener: (type, fn) => tab.windowListeners.set(type, [...(tab.windowListeners.get(type) ?? []), fn]),
  };
  vm.runInNewContext(SOURCE, scope);
  tab.transport = scope.window.__LINDEVAR_TRANSPORT__;
  tab.transport.setReceiver((message) => tab.received.push(JSON.parse(JSON.stringify(message))));
  tab.socket = () => tab.sockets[tab.sockets.length - 1];
  tab.call = (id, cmd = "state") => tab.transport.send(JSON.stringify({ kind: "invoke", id, cmd, args: {} }));
  tab.fireWindow = (type, event = {}) => {
    for (const fn of tab.windowListeners.get(type) ?? []) fn(event);
  };
  // Answers the socket's credential: with the secret for a launch, plainly for a resume.
  tab.session = (secret = SECRET) => {
    const socket = tab.socket();
    socket.open();
    socket.receive(socket.sent[0].kind === "launch" ? { kind: "session", secret } : { kind: "session" });
    return socket;
  };
  return tab;
}

const unreachable = (id) => ({ kind: "answer", id, ok: false, value: UNREACHABLE });
// Failed with a connection that is coming back.
const lost = (id) => ({ ...unreachable(id), lost: true });
const calls = (socket) => socket.sent.filter((m) => m.kind === "invoke").map((m) => m.id);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("credentials", () => {
  it("a launch token leaves the address bar, waits in storage until traded, and gives way to the secret", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    expect(tab.address).toBe("/?x=1");
    expect(tab.storage.get("lindevar.launch")).toBe(TOKEN);
    expect(tab.sockets.map((s) => s.url)).toEqual(["ws://127.0.0.1:4100/.lindevar/bridge"]);

    // Calls made before the session wait for it and then go in order, behind the credential.
    tab.call(1);
    tab.call(2);
    tab.socket().open();
    expect(tab.socket().sent).toEqual([{ kind: "launch", token: TOKEN }]);
    tab.socket().receive({ kind: "session", secret: SECRET });
    expect(calls(tab.socket())).toEqual([1, 2]);
    expect([...tab.storage]).toEqual([["lindevar.tab", SECRET]]);
    // The session answer is the transport's own; the page hears nothing of it.
    expect(tab.received).toEqual([]);

    tab.call(3);
    expect(calls(tab.socket())).toEqual([1, 2, 3]);
  });

  it("a launch whose socket closes before the session tries again at once with the token, as does a reload", () => {
    const storage = new Map();
    const tab = openTab({ hash: `#launch=${TOKEN}`, storage });
    tab.call(1);
    tab.socket().open();
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(2);
    tab.socket().open();
    expect(tab.socket().sent).toEqual([{ kind: "launch", token: TOKEN }]);
    expect(tab.received).toEqual([]);

    // Reloaded before the trade: the new page finds the token where the old one left it.
    const reloaded = openTab({ storage });
    reloaded.socket().open();
    expect(reloaded.socket().sent).toEqual([{ kind: "launch", token: TOKEN }]);
    reloaded.socket().receive({ kind: "session", secret: SECRET });
    expect([...storage]).toEqual([["lindevar.tab", SECRET]]);

    const later = openTab({ storage });
    later.socket().open();
    expect(later.socket().sent).toEqual([{ kind: "resume", secret: SECRET }]);
  });

  it("a new launch in a tab that has a secret starts over with the token", () => {
    const storage = new Map([["lindevar.tab", SECRET]]);
    const tab = openTab({ hash: `#launch=${TOKEN}`, storage });
    tab.socket().open();
    expect(tab.socket().sent).toEqual([{ kind: "launch", token: TOKEN }]);
    expect(storage.has("lindevar.tab")).toBe(false);
  });

  it("a socket that cannot even be made ends it", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}`, refuseSockets: true });
    tab.call(1);
    expect(tab.received).toEqual([unreachable(1)]);
    expect([...tab.storage]).toEqual([]);
  });

  it("without a credential no socket opens and every call fails at once", () => {
    for (const storage of [new Map(), new Map([["lindevar.tab", "not-hex"]])]) {
      const tab = openTab({ hash: "#launch=short", storage });
      tab.call(1);
      expect(tab.sockets).toEqual([]);
      expect(tab.received).toEqual([unreachable(1)]);
    }
  });
});

describe("a refusal", () => {
  const cases = [
    { name: "of a launch token (used or expired)", hash: `#launch=${TOKEN}`, storage: [] },
    { name: "of a secret (the program restarted)", hash: "", storage: [["lindevar.tab", SECRET]] },
  ];
  for (const c of cases) {
    it(`ends it: ${c.name}`, () => {
      const tab = openTab({ hash: c.hash, storage: new Map(c.storage) });
      tab.call(1);
      tab.socket().open();
      tab.socket().drop(REFUSED);
      expect(tab.received).toEqual([unreachable(1)]);
      expect([...tab.storage]).toEqual([]);

      vi.advanceTimersByTime(60_000);
      tab.fireWindow("online");
      tab.call(2);
      expect(tab.sockets).toHaveLength(1);
      expect(tab.received).toEqual([unreachable(1), unreachable(2)]);
    });
  }

  it("is only a close before the session: the same code after one is a loss like any other", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    tab.session();
    tab.socket().drop(REFUSED);
    expect(tab.sockets).toHaveLength(2);
    expect(tab.socket().readyState).toBe(0);
  });

  it("a session answer without a usable secret ends it too", () => {
    for (const answer of [{ kind: "session" }, { kind: "session", secret: "short" }]) {
      const tab = openTab({ hash: `#launch=${TOKEN}` });
      tab.call(1);
      tab.socket().open();
      tab.socket().receive(answer);
      expect(tab.received).toEqual([unreachable(1)]);
      expect(tab.socket().readyState).toBe(3);
      vi.advanceTimersByTime(60_000);
      expect(tab.sockets).toHaveLength(1);
    }
  });
});

describe("a lost socket", () => {
  it("comes back at once with the secret, then after growing pauses; a session that lasts starts them over", () => {
    const tab = openTab({ storage: new Map([["lindevar.tab", SECRET]]) });
    tab.session();
    vi.advanceTimersByTime(5_000);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(2);

    // Each further attempt fails before its session: the pauses grow, the last one repeats.
    const waited = [];
    for (let attempt = 0; attempt < 7; attempt += 1) {
      const count = tab.sockets.length;
      tab.socket().open();
      expect(tab.socket().sent).toEqual([{ kind: "resume", secret: SECRET }]);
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
    tab.session();
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(9);
    vi.advanceTimersByTime(4_000);
    expect(tab.sockets).toHaveLength(10);
    tab.session();
    vi.advanceTimersByTime(5_000);
    tab.socket().drop();
    expect(tab.sockets).toHaveLength(11);
  });

  it("fails the calls whose answers were due, and holds later ones until the next session for a while", () => {
    const tab = openTab({ storage: new Map([["lindevar.tab", SECRET]]) });
    tab.session();
    tab.call(1);
    tab.call(2);
    tab.socket().receive({ kind: "answer", id: 1, ok: true, value: "x" });
    tab.socket().drop();
    expect(tab.received).toEqual([{ kind: "answer", id: 1, ok: true, value: "x" }, lost(2)]);

    // The next connection is slow to come: of two calls made meanwhile, the first waits too long.
    tab.socket().drop();
    tab.call(3);
    vi.advanceTimersByTime(5_000);
    tab.call(4);
    vi.advanceTimersByTime(5_000);
    expect(tab.received.slice(2)).toEqual([lost(3)]);
    const socket = tab.session();
    expect(calls(socket)).toEqual([4]);
  });

  it("tells the page it is back after each session that follows a loss, not after the first", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    tab.session();
    expect(tab.received).toEqual([]);

    tab.socket().drop();
    tab.socket().drop();
    vi.advanceTimersByTime(250);
    tab.session();
    expect(tab.received).toEqual([{ kind: "resumed" }]);

    // Events and answers after it come through as before.
    tab.socket().receive({ kind: "event", handler: 1, event: { event: "device-event" } });
    expect(tab.received.slice(1)).toEqual([{ kind: "event", handler: 1, event: { event: "device-event" } }]);
  });

  it("a first session that comes after a call gave up counts as a return too", () => {
    const tab = openTab({ hash: `#launch=${TOKEN}` });
    tab.call(1);
    vi.advanceTimersByTime(10_000);
    expect(tab.received).toEqual([lost(1)]);
    tab.session();
    expect(tab.received).toEqual([lost(1), { kind: "resumed" }]);
  });

  it("a page back from the back/forward cache, or back online, connects without waiting out the pause", () => {
    const tab = openTab({ storage: new Map([["lindevar.tab", SECRET]]) });
    tab.session();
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
    const closed = tab.session();
    closed.readyState = 3;
    tab.fireWindow("pageshow", { persisted: true });
    expect(tab.sockets).toHaveLength(6);
    closed.drop();
    tab.fireWindow("pageshow", { persisted: false });
    vi.advanceTimersByTime(60_000);
    expect(tab.sockets).toHaveLength(6);
  });
});
