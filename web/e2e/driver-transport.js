// The window shell's transport for a page that lindevar-driver serves to a browser. Loaded before
// any page script (a plain script, no module), it defines installDriverTransport; the loader then
// calls it with the driver's token:
//   commands          -> POST /invoke/{cmd} with the token header; 200 resolves, 400 rejects with
//                        the command's rejection value, anything else rejects with a text
//   plugin:event|listen / |unlisten -> kept here, in the page
//   events            <- one WebSocket to GET /events (token as subprotocol), each frame
//                        {"event","payload"} handed to every handler subscribed to that name

function installDriverTransport(scope, token) {
  const TOKEN_HEADER = "X-Lindevar-Token";
  const PROTOCOL = "lindevar-token." + token;

  // The page sets it before its first call, and every message here answers a call or follows one.
  let receiver = () => {};
  // Subscriptions by event id: { event, handler }.
  const subscriptions = new Map();
  let nextEventId = 1;

  const deliver = (message) => receiver(message);
  const answer = (id, ok, value) => deliver({ kind: "answer", id, ok, value });

  // A subscription is answered only once the socket is open: the driver subscribes it before the
  // handshake completes, so no event emitted after the answer is lost.
  const socketUrl = new URL("/events", scope.location.href);
  socketUrl.protocol = socketUrl.protocol === "https:" ? "wss:" : "ws:";
  const socket = new scope.WebSocket(socketUrl.href, [PROTOCOL]);
  const opened = new Promise((resolve, reject) => {
    socket.addEventListener("open", () => resolve(), { once: true });
    socket.addEventListener("error", () => reject(new Error("the driver's event socket did not open")), {
      once: true,
    });
  });
  opened.catch(() => {});
  socket.addEventListener("close", () => {
    // Visible to the run: a page without events waits in vain.
    scope.console.error("lindevar driver transport: the event socket closed");
  });
  socket.addEventListener("message", (frame) => {
    let parsed;
    try {
      parsed = JSON.parse(frame.data);
    } catch {
      return;
    }
    for (const [id, subscription] of subscriptions) {
      if (subscription.event !== parsed.event) continue;
      deliver({
        kind: "event",
        handler: subscription.handler,
        event: { event: parsed.event, id, payload: parsed.payload },
      });
    }
  });

  const errorText = (error) => (error instanceof Error ? error.message : String(error));

  async function listen(id, args) {
    try {
      await opened;
    } catch (error) {
      answer(id, false, errorText(error));
      return;
    }
    const eventId = nextEventId++;
    subscriptions.set(eventId, { event: args.event, handler: args.handler });
    answer(id, true, eventId);
  }

  function unlisten(id, args) {
    subscriptions.delete(args.eventId);
    answer(id, true, null);
  }

  async function call(id, cmd, args) {
    let response;
    let text;
    try {
      response = await scope.fetch(new URL("/invoke/" + encodeURIComponent(cmd), scope.location.href), {
        method: "POST",
        headers: { [TOKEN_HEADER]: token, "Content-Type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
      text = await response.text();
    } catch (error) {
      answer(id, false, errorText(error));
      return;
    }
    if (response.status === 200 || response.status === 400) {
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        answer(id, false, "the driver's answer is not JSON: " + text);
        return;
      }
      answer(id, response.status === 200, value);
      return;
    }
    answer(id, false, "the driver answered " + response.status + ": " + text);
  }

  scope.__LINDEVAR_TRANSPORT__ = {
    send(text) {
      const message = JSON.parse(text);
      if (message === null || typeof message !== "object" || message.kind !== "invoke") return;
      const args = message.args ?? {};
      if (message.cmd === "plugin:event|listen") listen(message.id, args);
      else if (message.cmd === "plugin:event|unlisten") unlisten(message.id, args);
      else call(message.id, message.cmd, args);
    },
    setReceiver(callback) {
      receiver = callback;
    },
  };
}
