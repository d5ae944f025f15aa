// The program's side of the page host's bridge, in the test process, for the transport script the
// page server serves as the host does. It speaks the bridge as the program does: launch tokens
// traded for secrets that both ends derive, proofs both ways over fresh nonces (a wrong one, or
// anything else out of place before the session, is refused with 1008), sessions that outlive
// their connection (every message numbered, acks, what the tab missed sent again on its resume,
// the count of its frames), answers from a table, and a bye when it stops. Controls let a test cut
// connections, refuse new ones, hold answers, lose a frame with its connection, drop sessions or
// forget everything (a restarted program), and put an impostor in its place.
import { WebSocket, WebSocketServer } from "ws";
import { HEX64, hostProof, randomHex, tabProof, tabSecret } from "./bridge-proofs.mjs";

export const BRIDGE_PATH = "/.lindevar/bridge";
const POLICY_VIOLATION = 1008;
const GOING_AWAY = 1001;
const HANDSHAKE_FRAME_LIMIT = 1024;

// What something that is not this program might answer on its port; each gets the tab's frame
// (parsed, or null), its number on the connection and its text, and answers with a message, a
// text, or null for nothing. Only the proof, or the protocol, gives each away.
export const IMPOSTORS = {
  // An older program: a session for whatever comes first.
  "bare session": () => ({ kind: "session" }),
  // A mirror.
  echo: (message, n, text) => text,
  // The tab's own nonce as the challenge, and its own proof as the host's.
  reflect: (message, n) =>
    n === 1
      ? { kind: "challenge", nonce: message?.nonce }
      : n === 2
        ? { kind: "session", proof: message?.proof, resumed: false, received: 0 }
        : null,
  // A challenge in due form, and a proof made up.
  "made-up proof": (message, n) =>
    n === 1
      ? { kind: "challenge", nonce: randomHex() }
      : n === 2
        ? { kind: "session", proof: randomHex(), resumed: false, received: 0 }
        : null,
};

const parse = (text) => {
  try {
    const message = JSON.parse(text);
    return message !== null && typeof message === "object" && !Array.isArray(message) ? message : null;
  } catch {
    return null;
  }
};
const isCount = (value) => Number.isSafeInteger(value) && value >= 0;

export class FakeHost {
  constructor() {
    this.server = new WebSocketServer({ noServer: true });
    this.reset();
  }

  // answers: command -> { value } or { error }; a command without one is refused as the window
  // shell refuses an unknown command.
  reset(answers = {}) {
    for (const socket of this.server?.clients ?? []) socket.terminate();
    this.answers = new Map(Object.entries(answers));
    // Launch token -> { secret: its latest trade's, connection: the one trading it now, or null }.
    this.tokens = new Map();
    // Live secret -> the token it was traded for.
    this.secrets = new Map();
    // { secret, load, connection, subscriptions, nextEventId, owed, nextSeq, received }.
    this.sessions = new Set();
    this.calls = [];
    // Upgrades asked for, and those accepted.
    this.attempts = 0;
    this.connections = 0;
    // Every text frame a tab sent, in order: { impostor, text }.
    this.frames = [];
    // Every token issued and secret derived.
    this.credentials = [];
    this.launchesToDrop = 0;
    this.refusing = false;
    this.impostor = null;
    this.impostorWaits = false;
    this.impostorBacklog = [];
    this.holding = new Set();
    this.held = [];
    this.frameToLose = null;
  }

  issueToken() {
    const token = randomHex();
    this.tokens.set(token, { secret: null, connection: null });
    this.credentials.push(token);
    return token;
  }

  // The sessions that have a connection now: the tabs the host can talk to.
  get tabs() {
    return new Set([...this.sessions].filter((s) => s.connection !== null));
  }

  // The next `count` launches lose their connection before the host answers them.
  dropLaunches(count) {
    this.launchesToDrop = count;
  }

  // Ends every connection without a close frame, as a cut would; the sessions stay.
  cut() {
    for (const socket of this.server.clients) socket.terminate();
  }

  // New connections are refused (without a WebSocket, so without 1008) while `on`.
  refuse(on = true) {
    this.refusing = on;
  }

  // As if their time had run out: a tab's next resume gets a new session.
  dropSessions() {
    for (const session of this.sessions) session.connection?.socket.close();
    this.sessions.clear();
  }

  // As a restarted program: no token, secret or session of before is known.
  forget() {
    this.dropSessions();
    this.tokens.clear();
    this.secrets.clear();
  }

  // The program ends: every tab is told, and closed.
  bye() {
    for (const socket of this.server.clients) {
      socket.send(JSON.stringify({ kind: "bye" }));
      socket.close(GOING_AWAY);
    }
    this.forget();
  }

  // Calls of `cmd` run (and count) but their answers wait for release().
  hold(cmd) {
    this.holding.add(cmd);
  }

  // Answers the oldest held call of `cmd`; false when there is none.
  release(cmd) {
    const at = this.held.findIndex((h) => h.cmd === cmd);
    if (at < 0) return false;
    const [{ answer }] = this.held.splice(at, 1);
    answer();
    return true;
  }

  heldCount(cmd) {
    return this.held.filter((h) => h.cmd === cmd).length;
  }

  // The next frame calling `cmd` never arrives: its connection is cut as it comes.
  loseFrameOf(cmd) {
    this.frameToLose = cmd;
  }

  // New connections meet `kind` (one of IMPOSTORS) instead; with `waits`, it says nothing until
  // speak().
  impersonate(kind, { waits = false } = {}) {
    this.impostor = kind;
    this.impostorWaits = waits;
  }

  speak() {
    this.impostorWaits = false;
    for (const [connection, text] of this.impostorBacklog.splice(0)) this.impostorFrame(connection, text);
  }

  // Delivers `event` to every subscription of it, connected or not; answers how many there were.
  emit(event, payload = null) {
    let delivered = 0;
    for (const session of this.sessions) {
      for (const { handler, event: name, eventId } of session.subscriptions) {
        if (name !== event) continue;
        this.deliver(session, { kind: "event", handler, event: { event, id: eventId, payload } });
        delivered += 1;
      }
    }
    return delivered;
  }

  handleUpgrade(request, socket, head) {
    if (new URL(request.url, "http://127.0.0.1").pathname !== BRIDGE_PATH) {
      socket.destroy();
      return;
    }
    this.attempts += 1;
    if (this.refusing) {
      socket.destroy();
      return;
    }
    this.server.handleUpgrade(request, socket, head, (ws) => this.accept(ws));
  }

  accept(socket) {
    this.connections += 1;
    const connection = { socket, phase: "hello", impostor: this.impostor, frames: 0, session: null, dead: false };
    socket.on("message", (data, binary) => {
      if (connection.dead) return;
      const text = binary ? null : data.toString("utf8");
      if (text !== null) this.frames.push({ impostor: connection.impostor !== null, text });
      if (connection.impostor !== null) this.impostorFrame(connection, text);
      else this.frame(connection, text, data.length);
    });
    socket.on("close", () => this.closed(connection));
  }

  send(connection, message) {
    if (connection.socket.readyState === WebSocket.OPEN) connection.socket.send(JSON.stringify(message));
  }

  end(connection, code) {
    connection.dead = true;
    if (code === undefined) connection.socket.terminate();
    else connection.socket.close(code);
  }

  frame(connection, text, size) {
    const message = text === null ? null : parse(text);
    if (connection.phase !== "live" && (message === null || size > HANDSHAKE_FRAME_LIMIT)) {
      this.end(connection, POLICY_VIOLATION);
      return;
    }
    if (connection.phase === "hello") {
      if (message.kind !== "hello" || !HEX64.test(message.nonce ?? "")) {
        this.end(connection, POLICY_VIOLATION);
        return;
      }
      connection.tabNonce = message.nonce;
      connection.hostNonce = randomHex();
      connection.phase = "proof";
      this.send(connection, { kind: "challenge", nonce: connection.hostNonce });
    } else if (connection.phase === "proof") {
      this.admit(connection, message);
    } else if (connection.phase === "confirm") {
      const { secret, hostNonce, tabNonce } = connection;
      if (message.kind !== "confirm" || message.proof !== tabProof(secret, "confirm", hostNonce, tabNonce)) {
        this.end(connection, POLICY_VIOLATION);
        return;
      }
      this.tokens.delete(connection.token);
      connection.token = null;
      connection.phase = "live";
    } else {
      this.fromTab(connection, message);
    }
  }

  admit(connection, message) {
    const { hostNonce, tabNonce } = connection;
    if (message.kind === "launch" && typeof message.proof === "string" && HEX64.test(message.load ?? "")) {
      if (this.launchesToDrop > 0) {
        this.launchesToDrop -= 1;
        this.end(connection);
        return;
      }
      const token = [...this.tokens.keys()].find(
        (t) => this.tokens.get(t).connection === null && tabProof(t, "launch", hostNonce, tabNonce) === message.proof,
      );
      if (token === undefined) {
        this.end(connection, POLICY_VIOLATION);
        return;
      }
      const trade = this.tokens.get(token);
      // Traded again after a cut: the secret of before is of no more use.
      if (trade.secret !== null) this.revoke(trade.secret);
      const secret = tabSecret(token, hostNonce);
      this.credentials.push(secret);
      this.secrets.set(secret, token);
      Object.assign(trade, { secret, connection });
      Object.assign(connection, { token, secret, phase: "confirm" });
      this.attach(connection, this.newSession(secret, message.load));
      this.send(connection, { kind: "session", proof: hostProof(token, "launch", hostNonce, tabNonce), resumed: false, received: 0 });
      return;
    }
    if (message.kind === "resume" && typeof message.proof === "string" && HEX64.test(message.load ?? "") && isCount(message.received)) {
      const secret = [...this.secrets.keys()].find((s) => tabProof(s, "resume", hostNonce, tabNonce) === message.proof);
      if (secret === undefined) {
        this.end(connection, POLICY_VIOLATION);
        return;
      }
      // Proving the secret makes its trade final.
      const token = this.secrets.get(secret);
      if (this.tokens.get(token)?.secret === secret) this.tokens.delete(token);
      let session = [...this.sessions].find((s) => s.secret === secret && s.load === message.load);
      const resumed = session !== undefined;
      if (resumed) {
        if (message.received >= session.nextSeq) {
          this.end(connection, POLICY_VIOLATION);
          return;
        }
        if (session.connection !== null) this.end(session.connection, POLICY_VIOLATION);
        session.owed = session.owed.filter((m) => m.seq > message.received);
      } else {
        session = this.newSession(secret, message.load);
      }
      connection.secret = secret;
      connection.phase = "live";
      this.attach(connection, session);
      const proof = hostProof(secret, "resume", hostNonce, tabNonce);
      this.send(connection, { kind: "session", proof, resumed, received: resumed ? session.received : 0 });
      for (const { text } of session.owed) connection.socket.send(text);
      return;
    }
    this.end(connection, POLICY_VIOLATION);
  }

  newSession(secret, load) {
    const session = { secret, load, connection: null, subscriptions: [], nextEventId: 1, owed: [], nextSeq: 1, received: 0 };
    this.sessions.add(session);
    return session;
  }

  attach(connection, session) {
    session.connection = connection;
    connection.session = session;
  }

  revoke(secret) {
    this.secrets.delete(secret);
    for (const session of [...this.sessions]) {
      if (session.secret !== secret) continue;
      if (session.connection !== null) this.end(session.connection, POLICY_VIOLATION);
      this.sessions.delete(session);
    }
  }

  closed(connection) {
    connection.dead = true;
    // Cut before its confirm: the token waits to be traded again.
    if (connection.phase === "confirm") {
      const trade = this.tokens.get(connection.token);
      if (trade?.connection === connection) trade.connection = null;
    }
    const session = connection.session;
    if (session?.connection !== connection) return;
    session.connection = null;
  }

  fromTab(connection, message) {
    const session = connection.session;
    if (message?.kind === "ack") {
      if (!isCount(message.received) || message.received >= session.nextSeq) {
        this.end(connection, POLICY_VIOLATION);
        return;
      }
      session.owed = session.owed.filter((m) => m.seq > message.received);
      return;
    }
    if (message?.kind === "invoke" && message.cmd === this.frameToLose) {
      this.frameToLose = null;
      this.end(connection);
      return;
    }
    session.received += 1;
    if (message?.kind === "invoke") this.invoke(session, message);
  }

  // Numbers the message and keeps it until the tab acknowledges it; sent now if the tab is there.
  deliver(session, message) {
    const seq = session.nextSeq++;
    const text = JSON.stringify({ ...message, seq });
    session.owed.push({ seq, text });
    const connection = session.connection;
    if (connection !== null && !connection.dead && connection.socket.readyState === WebSocket.OPEN) connection.socket.send(text);
  }

  invoke(session, { id, cmd, args }) {
    const reply = (ok, value) => this.deliver(session, { kind: "answer", id, ok, value });
    if (cmd === "plugin:event|listen") {
      const eventId = session.nextEventId++;
      session.subscriptions.push({ handler: args.handler, event: args.event, eventId });
      reply(true, eventId);
      return;
    }
    if (cmd === "plugin:event|unlisten") {
      session.subscriptions = session.subscriptions.filter((s) => s.event !== args.event || s.eventId !== args.eventId);
      reply(true, null);
      return;
    }
    this.calls.push({ cmd, args });
    const answer = () => {
      const outcome = this.answers.get(cmd);
      if (outcome === undefined) reply(false, `Command ${cmd} not found`);
      else if ("error" in outcome) reply(false, outcome.error);
      else reply(true, outcome.value ?? null);
    };
    if (this.holding.has(cmd)) this.held.push({ cmd, answer });
    else answer();
  }

  impostorFrame(connection, text) {
    if (this.impostorWaits) {
      this.impostorBacklog.push([connection, text]);
      return;
    }
    connection.frames += 1;
    const reply = IMPOSTORS[connection.impostor](text === null ? null : parse(text), connection.frames, text);
    if (reply === null || connection.socket.readyState !== WebSocket.OPEN) return;
    connection.socket.send(typeof reply === "string" ? reply : JSON.stringify(reply));
  }

  close() {
    for (const socket of this.server.clients) socket.terminate();
    this.server.close();
  }
}
