// The native side of the page host's bridge, in the test process: what the program's page host
// does with a tab's WebSocket, for the transport script the page server serves as the host does.
// It trades launch tokens for secrets, accepts known secrets, refuses anything else with 1008,
// answers calls from a table, keeps each connection's subscriptions, and lets a test cut
// connections, forget every secret (a restarted program) and send events.
import { randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";

export const BRIDGE_PATH = "/.lindevar/bridge";
const POLICY_VIOLATION = 1008;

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
    this.tokens = new Set();
    this.secrets = new Set();
    this.calls = [];
    this.connections = 0;
    this.launchesToDrop = 0;
    this.tabs = new Set();
  }

  issueToken() {
    const token = randomBytes(32).toString("hex");
    this.tokens.add(token);
    return token;
  }

  // The next `count` launches lose their connection before the host reads them.
  dropLaunches(count) {
    this.launchesToDrop = count;
  }

  // Ends every tab's connection without a close frame, as a cut would.
  cut() {
    for (const tab of this.tabs) tab.socket.terminate();
  }

  // As a restarted program: no secret handed out before is known any more.
  forget() {
    this.secrets.clear();
  }

  // Delivers `event` to every subscription of it; answers how many there were.
  emit(event, payload = null) {
    let delivered = 0;
    for (const tab of this.tabs) {
      for (const { handler, event: name, eventId } of tab.subscriptions) {
        if (name !== event) continue;
        tab.socket.send(JSON.stringify({ kind: "event", handler, event: { event, id: eventId, payload } }));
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
    this.server.handleUpgrade(request, socket, head, (ws) => this.accept(ws));
  }

  accept(socket) {
    this.connections += 1;
    let tab = null;
    socket.on("message", (data, binary) => {
      let message = null;
      try {
        message = binary ? null : JSON.parse(data.toString("utf8"));
      } catch {
        message = null;
      }
      if (tab === null) {
        tab = this.authenticate(socket, message);
        return;
      }
      if (message?.kind === "invoke") this.invoke(tab, message);
    });
    socket.on("close", () => {
      if (tab) this.tabs.delete(tab);
    });
  }

  authenticate(socket, message) {
    if (message?.kind === "launch" && this.launchesToDrop > 0) {
      this.launchesToDrop -= 1;
      socket.terminate();
      return null;
    }
    let answer = null;
    if (message?.kind === "launch" && this.tokens.delete(message.token)) {
      const secret = randomBytes(32).toString("hex");
      this.secrets.add(secret);
      answer = { kind: "session", secret };
    } else if (message?.kind === "resume" && this.secrets.has(message.secret)) {
      answer = { kind: "session" };
    }
    if (answer === null) {
      socket.close(POLICY_VIOLATION);
      return null;
    }
    // Every subscription made, so that one made twice shows.
    const tab = { socket, subscriptions: [], nextEventId: 1 };
    this.tabs.add(tab);
    socket.send(JSON.stringify(answer));
    return tab;
  }

  invoke(tab, { id, cmd, args }) {
    const reply = (ok, value) => tab.socket.send(JSON.stringify({ kind: "answer", id, ok, value }));
    if (cmd === "plugin:event|listen") {
      const eventId = tab.nextEventId++;
      tab.subscriptions.push({ handler: args.handler, event: args.event, eventId });
      reply(true, eventId);
      return;
    }
    if (cmd === "plugin:event|unlisten") {
      tab.subscriptions = tab.subscriptions.filter((s) => s.event !== args.event || s.eventId !== args.eventId);
      reply(true, null);
      return;
    }
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (answer === undefined) reply(false, `Command ${cmd} not found`);
    else if ("error" in answer) reply(false, answer.error);
    else reply(true, answer.value ?? null);
  }

  close() {
    for (const socket of this.server.clients) socket.terminate();
    this.server.close();
  }
}
