// The browser's side of the page host's bridge: installs window.__LINDEVAR_TRANSPORT__, the object
// the page's glue talks through, over a WebSocket to the program on 127.0.0.1. The page host
// serves this file as /.lindevar/transport.js and loads it before any script of the page; it is a
// classic script, not a module, and nothing of the page's build touches it.
//
// Credentials. The launch URL's fragment carries a one-use token: it leaves the address bar at
// once and waits in sessionStorage until traded for the tab's secret, which then takes its place.
// Neither ever travels: on each connection both ends prove they know the credential with
// HMAC-SHA-256 over the other's fresh nonce (hello, challenge, launch or resume, session, and after
// a launch a confirm), and a launch derives the secret from the token on both sides. Nothing from
// the host counts before its proof checked out. A refusal (close 1008 before the session), a wrong
// proof, anything outside the protocol, or the host's bye ends the bridge for good and forgets
// both credentials.
//
// A session outlives its connection. After a cut the tab connects again, at once and then after
// growing pauses (which start over once a session has lasted a while), and resumes with the page
// load's id and the last seq it took: the host sends again what the tab missed, the tab sends
// again the frames the host never got, and nothing runs twice. Only when the host no longer has
// the session do the calls it owed fail, with "lost": true, and the page gets {"kind":"resumed"}
// to subscribe again and read what it missed. A call made while the bridge is down waits for the
// next session for a while. The transport shows its own line over the page while the bridge has
// been down a moment, and for good once it has ended.
(() => {
  "use strict";

  const UNREACHABLE = "the program is not reachable";
  const BRIDGE_PATH = "/.lindevar/bridge";
  const TOKEN_KEY = "lindevar.launch";
  const SECRET_KEY = "lindevar.tab";
  const HEX64 = /^[0-9a-f]{64}$/;
  // The host's close code for a credential it does not accept.
  const REFUSED = 1008;
  // Before each new connection, by how many failed in a row since the last session; the last repeats.
  const RETRY_PAUSES_MS = [0, 250, 500, 1000, 2000, 4000];
  // A session that lasts this long starts the pauses over; one the host ends sooner does not.
  const STEADY_MS = 5000;
  const CALL_WAIT_MS = 120000;
  // The host ends its own handshake within 5 s; a peer that says nothing for longer is let go.
  const HANDSHAKE_MS = 10000;
  const DOWN_LINE_AFTER_MS = 2000;
  const ACK_AFTER_MS = 250;
  const ACK_EVERY = 32;
  const CLOSED = 3;
  const DOWN_TEXT = "Нет связи с Lindevar. Переподключаемся…";
  const ENDED_TEXT =
    "Эта страница отключена от Lindevar. Откройте её заново: пункт «Открыть» в меню значка Lindevar.";
  const LINE_CLASS = "connection-line";

  const stored = (key) => {
    try {
      const value = sessionStorage.getItem(key);
      return typeof value === "string" && HEX64.test(value) ? value : null;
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

  // Keys, labels and nonces are all ASCII.
  const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
  const randomHex = () => hex(crypto.getRandomValues(new Uint8Array(32)));
  const hmac = async (key, message) => {
    const k = await crypto.subtle.importKey("raw", ascii(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    return hex(await crypto.subtle.sign("HMAC", k, ascii(message)));
  };
  const tabProof = (key, mode, hostNonce, tabNonce) =>
    hmac(key, "lindevar tab proof\n" + mode + "\n" + hostNonce + "\n" + tabNonce);
  const hostProof = (key, mode, hostNonce, tabNonce) =>
    hmac(key, "lindevar host proof\n" + mode + "\n" + hostNonce + "\n" + tabNonce);
  const tabSecret = (launchToken, hostNonce) => hmac(launchToken, "lindevar tab secret\n" + hostNonce);
  const same = (a, b) => {
    if (typeof a !== "string" || a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; i += 1) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
    return diff === 0;
  };
  const count = (value) => Number.isSafeInteger(value) && value >= 0;

  let pageLoad = null;
  try {
    pageLoad = randomHex();
  } catch {
    // No WebCrypto: the tab cannot prove anything, which ends it below.
  }

  // The connection being made or in use: { socket, phase, tabNonce, ... }; phase is "opening",
  // "hello" (sent), "proving" (the challenge came), "waiting" (for the session) or "live".
  let link = null;
  // A checked session on `link`.
  let live = false;
  // This page load has had a session.
  let hadSession = false;
  // Of the current session: the last seq taken; the page's frames numbered so far; those of them
  // the host may not have yet ({ n, text, id }); the ids of its calls not answered yet.
  let taken = 0;
  let numbered = 0;
  let kept = [];
  const unanswered = new Set();
  let sinceAck = 0;
  let ackTimer = null;
  // A call failed as lost since the last session.
  let missed = false;
  let gone = false;
  let failures = 0;
  let retryTimer = null;
  let steadyTimer = null;
  let downTimer = null;
  // Gives up, after a long time down, the calls the host may still answer (see giveUp).
  let strandedTimer = null;
  let receiver = null;
  const early = [];
  // Calls made while there is no session: { text, id, timer }.
  const queued = [];

  // The line over the page. The script runs before <body> exists, so it may have to wait for it.
  let lineText = null;
  let line = null;
  let drawWaits = false;
  const draw = () => {
    if (!document.body) {
      if (!drawWaits) {
        drawWaits = true;
        document.addEventListener("DOMContentLoaded", () => {
          drawWaits = false;
          draw();
        });
      }
      return;
    }
    if (lineText === null) {
      if (line !== null) line.remove();
      line = null;
      return;
    }
    if (line === null) {
      line = document.createElement("div");
      line.className = LINE_CLASS;
      line.setAttribute("role", "alert");
    }
    if (line.textContent !== lineText) line.textContent = lineText;
    if (line.parentNode !== document.body) document.body.prepend(line);
  };
  const showLine = (text) => {
    lineText = text;
    draw();
  };
  const downSince = () => {
    if (downTimer === null) downTimer = setTimeout(() => showLine(DOWN_TEXT), DOWN_LINE_AFTER_MS);
  };

  const hand = (message) => {
    if (!receiver) {
      early.push(message);
      return;
    }
    try {
      receiver(message);
    } catch (error) {
      // The page's fault stays the page's: the bridge's own bookkeeping goes on.
      setTimeout(() => {
        throw error;
      }, 0);
    }
  };
  // `lost`: the call failed while the bridge is coming back, not for good.
  const refuse = (id, lost) => {
    const answer = { kind: "answer", id, ok: false, value: UNREACHABLE };
    if (lost) missed = true;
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
  const parse = (data) => {
    if (typeof data !== "string") return null;
    try {
      const message = JSON.parse(data);
      return message !== null && typeof message === "object" && !Array.isArray(message) ? message : null;
    } catch {
      return null;
    }
  };

  const end = () => {
    if (gone) return;
    gone = true;
    token = secret = null;
    store(TOKEN_KEY, null);
    store(SECRET_KEY, null);
    for (const timer of [retryTimer, steadyTimer, downTimer, ackTimer, strandedTimer]) clearTimeout(timer);
    const current = link;
    link = null;
    live = false;
    if (current !== null) {
      clearTimeout(current.deadline);
      try {
        current.socket.close();
      } catch {
        // Already closing.
      }
    }
    showLine(ENDED_TEXT);
    kept = [];
    for (const call of queued.splice(0)) {
      clearTimeout(call.timer);
      if (call.id !== undefined) refuse(call.id, false);
    }
    const ids = [...unanswered];
    unanswered.clear();
    for (const id of ids) refuse(id, false);
  };

  const transmit = (text, id) => {
    numbered += 1;
    kept.push({ n: numbered, text, id });
    if (id !== undefined) unanswered.add(id);
    link.socket.send(text);
  };

  const sendAck = () => {
    clearTimeout(ackTimer);
    ackTimer = null;
    sinceAck = 0;
    if (live) link.socket.send(JSON.stringify({ kind: "ack", received: taken }));
  };
  const tookOne = () => {
    sinceAck += 1;
    if (sinceAck >= ACK_EVERY) sendAck();
    else if (ackTimer === null) ackTimer = setTimeout(sendAck, ACK_AFTER_MS);
  };

  // The answer to a frame's call shows that the host has it and every frame before it.
  const answered = (id) => {
    if (!unanswered.delete(id)) return;
    const at = kept.findIndex((frame) => frame.id === id);
    if (at >= 0) kept.splice(0, at + 1);
  };

  // The tab's proof, and what it will check and send next, are ready before its frame leaves, so
  // the host's answer is checked the moment it arrives.
  const prove = (current) => {
    const mode = token !== null ? "launch" : "resume";
    const key = mode === "launch" ? token : secret;
    const { hostNonce, tabNonce } = current;
    const derived = mode === "launch" ? tabSecret(key, hostNonce) : Promise.resolve(null);
    Promise.all([
      tabProof(key, mode, hostNonce, tabNonce),
      hostProof(key, mode, hostNonce, tabNonce),
      derived,
      derived.then((s) => (s === null ? null : tabProof(s, "confirm", hostNonce, tabNonce))),
    ]).then(
      ([proof, expected, derivedSecret, confirm]) => {
        if (link !== current || current.phase !== "proving") return;
        Object.assign(current, { mode, expected, derivedSecret, confirm, phase: "waiting" });
        const frame =
          mode === "launch"
            ? { kind: "launch", proof, load: pageLoad }
            : { kind: "resume", proof, load: pageLoad, received: taken };
        current.socket.send(JSON.stringify(frame));
      },
      () => {
        if (link === current) end();
      },
    );
  };

  // The session's numbering starts over, and the calls it had not answered fail as lost.
  const leaveSession = () => {
    taken = 0;
    numbered = 0;
    kept = [];
    const ids = [...unanswered];
    unanswered.clear();
    for (const id of ids) refuse(id, true);
  };

  const checkedSession = (current, message) => {
    if (message === null || message.kind !== "session" || !same(message.proof, current.expected)) return false;
    const { resumed, received } = message;
    if (typeof resumed !== "boolean" || !count(received)) return false;
    // Only a resume of this page load's own session can be resumed, and the host cannot have had
    // more frames than were sent, nor fewer than it has answered.
    if (!resumed) return received === 0;
    return current.mode === "resume" && hadSession && received <= numbered && received >= numbered - kept.length;
  };

  const begin = (current, resumed, received) => {
    clearTimeout(current.deadline);
    if (current.mode === "launch") {
      secret = current.derivedSecret;
      token = null;
      store(SECRET_KEY, secret);
      store(TOKEN_KEY, null);
      current.socket.send(JSON.stringify({ kind: "confirm", proof: current.confirm }));
    }
    current.phase = "live";
    // The host has lost what it owed this page load: the page is told once the new session runs.
    const forgotten = hadSession && !resumed;
    hadSession = true;
    sinceAck = 0;
    if (resumed) {
      kept = kept.filter((frame) => frame.n > received);
      for (const frame of kept) current.socket.send(frame.text);
    } else {
      // A call the page makes again from here waits in the queue, behind the older ones.
      leaveSession();
    }
    live = true;
    clearTimeout(downTimer);
    downTimer = null;
    clearTimeout(strandedTimer);
    strandedTimer = null;
    showLine(null);
    steadyTimer = setTimeout(() => {
      failures = 0;
    }, STEADY_MS);
    while (queued.length > 0 && live) {
      const call = queued.shift();
      clearTimeout(call.timer);
      transmit(call.text, call.id);
    }
    const tell = !resumed && (forgotten || missed);
    missed = false;
    if (tell) hand({ kind: "resumed" });
  };

  const handshake = (current, message) => {
    if (current.phase === "hello" && message !== null && message.kind === "challenge") {
      if (typeof message.nonce !== "string" || !HEX64.test(message.nonce)) {
        end();
        return;
      }
      current.hostNonce = message.nonce;
      current.phase = "proving";
      prove(current);
    } else if (current.phase === "waiting" && checkedSession(current, message)) {
      begin(current, message.resumed, message.received);
    } else {
      // Before the hello, while the tab is still proving, or a frame of the wrong kind or shape.
      end();
    }
  };

  const receive = (current, data) => {
    const message = parse(data);
    if (!live) {
      handshake(current, message);
      return;
    }
    if (message !== null && message.kind === "bye") {
      end();
      return;
    }
    const kind = message === null ? null : message.kind;
    if ((kind !== "answer" && kind !== "event") || !count(message.seq) || message.seq === 0) {
      end();
      return;
    }
    // Sent again after a resume.
    if (message.seq <= taken) return;
    if (message.seq !== taken + 1) {
      end();
      return;
    }
    taken = message.seq;
    tookOne();
    const { seq, ...rest } = message;
    if (rest.kind === "answer") answered(rest.id);
    hand(rest);
  };

  // Down as long as a call may wait: the calls the host had are failed as lost, and this page load
  // takes a new id, so that the old session, should the host still keep it, never answers them
  // after all; the next session is a new one, and the page reads again.
  const giveUp = () => {
    strandedTimer = null;
    if (unanswered.size === 0) return;
    pageLoad = randomHex();
    leaveSession();
  };

  const closed = (current, code) => {
    if (link !== current) return;
    link = null;
    clearTimeout(current.deadline);
    const wasLive = live;
    live = false;
    clearTimeout(steadyTimer);
    clearTimeout(ackTimer);
    ackTimer = null;
    if (!wasLive && code === REFUSED) {
      end();
      return;
    }
    if (wasLive) {
      downSince();
      if (strandedTimer === null) strandedTimer = setTimeout(giveUp, CALL_WAIT_MS);
    }
    const pause = RETRY_PAUSES_MS[Math.min(failures, RETRY_PAUSES_MS.length - 1)];
    failures += 1;
    if (pause === 0) connect();
    else retryTimer = setTimeout(connect, pause);
  };

  function connect() {
    retryTimer = null;
    let socket;
    try {
      socket = new WebSocket("ws://" + location.host + BRIDGE_PATH);
    } catch {
      // Refused before any connection (the page's policy, say): no later attempt could fare better.
      end();
      return;
    }
    const current = { socket, phase: "opening", tabNonce: null, hostNonce: null, deadline: null };
    link = current;
    current.deadline = setTimeout(() => {
      if (link !== current) return;
      try {
        socket.close();
      } catch {
        // Already closing.
      }
      closed(current, 1006);
    }, HANDSHAKE_MS);
    socket.addEventListener("open", () => {
      if (link !== current || current.phase !== "opening") return;
      current.tabNonce = randomHex();
      current.phase = "hello";
      socket.send(JSON.stringify({ kind: "hello", nonce: current.tabNonce }));
    });
    socket.addEventListener("message", (event) => {
      if (link === current) receive(current, event.data);
    });
    socket.addEventListener("close", (event) => closed(current, event.code));
  }

  // A page restored from the back/forward cache, or a machine back on its network, need not wait
  // for the next pause.
  const wake = () => {
    if (gone) return;
    if (link !== null && link.socket.readyState === CLOSED) {
      failures = 0;
      closed(link, 1006);
    } else if (link === null && retryTimer !== null) {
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
      if (live) {
        transmit(text, id);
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
      while (early.length) hand(early.shift());
    },
  });
  Object.defineProperty(window, "__LINDEVAR_TRANSPORT__", { value: transport });

  if ((token === null && secret === null) || pageLoad === null) {
    end();
  } else {
    downSince();
    connect();
  }
})();
