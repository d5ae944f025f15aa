// The browser's side of the page host's bridge: installs window.__LINDEVAR_TRANSPORT__, the object
// the page's glue talks through, over one WebSocket to the program on 127.0.0.1. The page host
// serves this file as /.lindevar/transport.js and loads it before any script of the page; it is a
// classic script, not a module, and nothing of the page's build touches it.
//
// Credentials. The launch URL's fragment carries a one-use token: it leaves the address bar at
// once and waits in the tab's sessionStorage until the host has traded it, as a connection's first
// message, for the tab's secret, which then takes its place (so a reload before the trade still
// gets in). Every later connection presents the secret. The host answers a credential it accepts
// with {"kind":"session"} (with the secret, for a token) and refuses one by closing with 1008.
//
// The socket comes back by itself. After any close but a refusal it connects again, at once and
// then after growing pauses (which start over once a session has lasted a while), for as long as
// the tab is open. A call made while it is down waits a while for the next session and then fails
// as unreachable; a call whose answer was still due when a socket closed fails at once, since it
// may or may not have run. Such failures carry "lost": true, so the glue can ask again for what it
// may ask twice. After a session that follows a loss, the receiver gets {"kind":"resumed"}: the
// page subscribes again and reads what it missed. A refusal ends it all, and every call then fails
// as unreachable.
(() => {
  const UNREACHABLE = "the program is not reachable";
  const BRIDGE_PATH = "/.lindevar/bridge";
  const TOKEN_KEY = "lindevar.launch";
  const SECRET_KEY = "lindevar.tab";
  const CREDENTIAL = /^[0-9a-f]{64}$/;
  // The host's close code for a credential it does not accept.
  const REFUSED = 1008;
  // Before each new connection, by how many failed in a row since the last session; the last repeats.
  const RETRY_PAUSES_MS = [0, 250, 500, 1000, 2000, 4000];
  // A session that lasts this long starts the pauses over; one the host ends sooner does not.
  const STEADY_MS = 5000;
  const CALL_WAIT_MS = 10000;
  const CLOSED = 3;

  const stored = (key) => {
    try {
      const value = sessionStorage.getItem(key);
      return typeof value === "string" && CREDENTIAL.test(value) ? value : null;
    } catch {
      return null;
    }
  };
  const store = (key, value) => {
    try {
      if (value === null) sessionStorage.removeItem(key);
      else sessionStorage.setItem(key, value);
    } catch {
      // Without storage the tab still works; only a reload cannot get back in.
    }
  };

  const launch = /^#launch=([0-9a-f]{64})$/.exec(location.hash);
  if (launch) {
    history.replaceState(history.state, "", location.pathname + location.search);
    // A new launch starts a new session: an older secret of this tab is of no more use.
    store(SECRET_KEY, null);
    store(TOKEN_KEY, launch[1]);
  }
  let token = launch ? launch[1] : stored(TOKEN_KEY);
  let secret = token === null ? stored(SECRET_KEY) : null;

  let socket = null;
  // The current socket's credential was accepted.
  let ready = false;
  let gone = token === null && secret === null;
  let failures = 0;
  let retryTimer = null;
  let steadyTimer = null;
  // The page lost a call or an open connection since the last session.
  let missed = false;
  let receiver = null;
  const early = [];
  const queued = [];
  const inFlight = new Set();

  const hand = (message) => {
    if (receiver) receiver(message);
    else early.push(message);
  };
  // `lost`: the call failed with a connection that is coming back, not for good.
  const refuse = (id, lost) => {
    missed = true;
    const answer = { kind: "answer", id, ok: false, value: UNREACHABLE };
    hand(lost ? { ...answer, lost: true } : answer);
  };
  const invokeId = (text) => {
    try {
      const message = JSON.parse(text);
      return message && message.kind === "invoke" && typeof message.id === "number" ? message.id : undefined;
    } catch {
      return undefined;
    }
  };
  const failInFlight = (lost) => {
    const ids = [...inFlight];
    inFlight.clear();
    for (const id of ids) refuse(id, lost);
  };

  const end = () => {
    gone = true;
    token = secret = null;
    store(TOKEN_KEY, null);
    store(SECRET_KEY, null);
    clearTimeout(retryTimer);
    clearTimeout(steadyTimer);
    for (const call of queued.splice(0)) {
      clearTimeout(call.timer);
      if (call.id !== undefined) refuse(call.id, false);
    }
    failInFlight(false);
  };

  const begin = (message) => {
    if (token !== null) {
      if (typeof message.secret !== "string" || !CREDENTIAL.test(message.secret)) {
        const current = socket;
        socket = null;
        current.close();
        end();
        return;
      }
      secret = message.secret;
      token = null;
      store(SECRET_KEY, secret);
      store(TOKEN_KEY, null);
    }
    ready = true;
    steadyTimer = setTimeout(() => {
      failures = 0;
    }, STEADY_MS);
    for (const call of queued.splice(0)) {
      clearTimeout(call.timer);
      socket.send(call.text);
      if (call.id !== undefined) inFlight.add(call.id);
    }
    if (missed) {
      missed = false;
      hand({ kind: "resumed" });
    }
  };

  const lost = (code) => {
    const accepted = ready;
    socket = null;
    ready = false;
    clearTimeout(steadyTimer);
    if (!accepted && code === REFUSED) {
      end();
      return;
    }
    if (accepted) missed = true;
    failInFlight(true);
    const pause = RETRY_PAUSES_MS[Math.min(failures, RETRY_PAUSES_MS.length - 1)];
    failures += 1;
    if (pause === 0) connect();
    else retryTimer = setTimeout(connect, pause);
  };

  function connect() {
    retryTimer = null;
    let current;
    try {
      current = new WebSocket("ws://" + location.host + BRIDGE_PATH);
    } catch {
      // Refused before any connection (the page's policy, say): no later attempt could fare better.
      end();
      return;
    }
    socket = current;
    current.addEventListener("open", () => {
      if (socket !== current) return;
      current.send(JSON.stringify(token !== null ? { kind: "launch", token } : { kind: "resume", secret }));
    });
    current.addEventListener("message", (event) => {
      if (socket !== current || typeof event.data !== "string") return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      if (message.kind === "session") {
        if (!ready) begin(message);
        return;
      }
      if (message.kind === "answer") inFlight.delete(message.id);
      hand(message);
    });
    current.addEventListener("close", (event) => {
      if (socket === current) lost(event.code);
    });
  }

  // A page restored from the back/forward cache, or a machine back on its network, need not wait
  // for the next pause.
  const wake = () => {
    if (gone) return;
    if (socket !== null && socket.readyState === CLOSED) {
      failures = 0;
      lost(1006);
    } else if (socket === null && retryTimer !== null) {
      clearTimeout(retryTimer);
      failures = 0;
      connect();
    }
  };
  window.addEventListener("pageshow", (event) => {
    if (event.persisted) wake();
  });
  window.addEventListener("online", wake);

  const transport = Object.freeze({
    send(text) {
      text = String(text);
      const id = invokeId(text);
      if (gone) {
        if (id !== undefined) refuse(id, false);
        return;
      }
      if (ready) {
        socket.send(text);
        if (id !== undefined) inFlight.add(id);
        return;
      }
      const call = { id, text, timer: null };
      call.timer = setTimeout(() => {
        const at = queued.indexOf(call);
        if (at < 0) return;
        queued.splice(at, 1);
        if (id !== undefined) refuse(id, true);
      }, CALL_WAIT_MS);
      queued.push(call);
    },
    setReceiver(fn) {
      receiver = fn;
      while (early.length) receiver(early.shift());
    },
  });
  Object.defineProperty(window, "__LINDEVAR_TRANSPORT__", { value: transport });

  if (!gone) connect();
})();
