// The page's side of the window shell: calls into the native program and its events, over the one
// transport object the shell installs before any page script runs.
//
// page -> native: {"kind":"invoke","id":N,"cmd":"...","args":{...}}
// native -> page: {"kind":"answer","id":N,"ok":true|false,"value":...}
//                 {"kind":"event","handler":H,"event":{"event":"...","id":S,"payload":...}}
// From a transport whose connection can be lost and come back (the page host's bridge): a failed
// answer with "lost": true, for a call the native side may or may not have run, and
// {"kind":"resumed"} once the connection is back to a native side that has forgotten the page's
// subscriptions. They are then made again, and the page's resume callbacks read what it missed.

const TRANSPORT_NAME = "__LINDEVAR_TRANSPORT__";
const UNAVAILABLE = "the window shell is not available";

// Unique for the page's whole life, whichever transport object carried the call.
let nextCallId = 1;
let nextHandlerId = 1;

// One connection per transport object: the receiver is installed the first time the page uses it.
const connections = new WeakMap();
const resumeCallbacks = new Set();

function currentTransport() {
  const scope = typeof window === "undefined" ? undefined : window;
  const transport = scope?.[TRANSPORT_NAME];
  if (!transport || typeof transport.send !== "function" || typeof transport.setReceiver !== "function") {
    return null;
  }
  return transport;
}

function connect(transport) {
  let connection = connections.get(transport);
  if (connection) return connection;
  // handlers: handler id -> the subscription under it (see subscribe).
  connection = { transport, pending: new Map(), handlers: new Map() };
  connections.set(transport, connection);
  transport.setReceiver((message) => receive(connection, message));
  return connection;
}

function receive(connection, message) {
  if (message === null || typeof message !== "object") return;
  if (message.kind === "answer") {
    const call = connection.pending.get(message.id);
    if (!call) return;
    connection.pending.delete(message.id);
    if (message.ok === true) call.resolve(message.value);
    else if (message.lost === true && call.lost) call.lost();
    else call.reject(message.value);
  } else if (message.kind === "event") {
    const subscription = connection.handlers.get(message.handler);
    if (!subscription) return;
    try {
      subscription.callback(message.event);
    } catch {
      // One faulty listener must not break delivery to the others, nor throw into the shell.
    }
  } else if (message.kind === "resumed") {
    resume(connection);
  }
}

// The subscriptions are asked for again before any resume callback runs, so the native side has
// them before it answers what the callbacks read.
function resume(connection) {
  for (const subscription of connection.handlers.values()) {
    if (!subscription.asking) subscription.ask();
  }
  for (const callback of [...resumeCallbacks]) {
    try {
      callback();
    } catch {
      // As with event listeners: one fault stays with its callback.
    }
  }
}

function unavailable() {
  return Promise.reject(new Error(UNAVAILABLE));
}

// `lost`, when given, is called instead of a rejection when the transport lost the call with its
// connection; the promise then stays unsettled.
function call(connection, cmd, args, lost) {
  const id = nextCallId++;
  return new Promise((resolve, reject) => {
    connection.pending.set(id, { resolve, reject, lost });
    try {
      connection.transport.send(JSON.stringify({ kind: "invoke", id, cmd, args: args ?? {} }));
    } catch (error) {
      // Arguments that cannot be written as JSON, or a shell that refused the message.
      connection.pending.delete(id);
      reject(error);
    }
  });
}

// Calls a native command; resolves with its result, or rejects with the value the command
// rejected with (usually its error text). `options` is accepted for call-site compatibility; this
// transport has nothing to carry it in.
export function invoke(cmd, args, options) {
  const transport = currentTransport();
  if (!transport) return unavailable();
  return call(connect(transport), cmd, args);
}

// Asks the native side for `subscription` under `handler`; resolves once it has it, or rejects
// with the native side's refusal. A lost call is made again at once (the transport holds it until
// its connection is back), and the promise waits for that. `subscription.eventId` is the native side's id for it, or undefined
// while it is being made.
function subscribe(connection, handler, subscription) {
  return new Promise((resolve, reject) => {
    const { event } = subscription;
    subscription.ask = () => {
      subscription.asking = true;
      subscription.eventId = undefined;
      const lost = () => {
        subscription.asking = false;
        if (connection.handlers.get(handler) === subscription) subscription.ask();
      };
      call(connection, "plugin:event|listen", { event, target: { kind: "Any" }, handler }, lost).then(
        (eventId) => {
          subscription.asking = false;
          if (connection.handlers.get(handler) === subscription) {
            subscription.eventId = eventId;
            resolve();
          } else {
            // Let go of while it was being made again: the new one goes too.
            call(connection, "plugin:event|unlisten", { event, eventId }).catch(() => {});
          }
        },
        (error) => {
          subscription.asking = false;
          reject(error);
        },
      );
    };
    subscription.ask();
  });
}

// Subscribes `callback` to a native event; resolves with a function that unsubscribes it.
export async function listen(event, callback) {
  const transport = currentTransport();
  if (!transport) throw new Error(UNAVAILABLE);
  const connection = connect(transport);
  const handler = nextHandlerId++;
  const subscription = { event, callback, eventId: undefined, asking: false, ask: null };
  connection.handlers.set(handler, subscription);
  try {
    await subscribe(connection, handler, subscription);
  } catch (error) {
    connection.handlers.delete(handler);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return Promise.resolve();
    done = true;
    // Dropped first: an event already on its way must not reach a callback its owner let go of.
    connection.handlers.delete(handler);
    // Being made again, it has no id to end yet: the new one is ended as it arrives.
    if (subscription.eventId === undefined) return Promise.resolve(null);
    return call(connection, "plugin:event|unlisten", { event, eventId: subscription.eventId });
  };
}

// Calls `callback` each time the transport has its connection back after losing it; returns a
// function that stops that. Only the page host's transport ever loses its connection.
export function onResume(callback) {
  resumeCallbacks.add(callback);
  return () => {
    resumeCallbacks.delete(callback);
  };
}
