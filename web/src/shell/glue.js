// The page's side of the window shell: calls into the native program and its events, over the one
// transport object the shell installs before any page script runs.
//
// page -> native: {"kind":"invoke","id":N,"cmd":"...","args":{...}}
// native -> page: {"kind":"answer","id":N,"ok":true|false,"value":...}
//                 {"kind":"event","handler":H,"event":{"event":"...","id":S,"payload":...}}

const TRANSPORT_NAME = "__LINDEVAR_TRANSPORT__";
const UNAVAILABLE = "the window shell is not available";

// Unique for the page's whole life, whichever transport object carried the call.
let nextCallId = 1;
let nextHandlerId = 1;

// One connection per transport object: the receiver is installed the first time the page uses it.
const connections = new WeakMap();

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
    else call.reject(message.value);
  } else if (message.kind === "event") {
    const callback = connection.handlers.get(message.handler);
    if (!callback) return;
    try {
      callback(message.event);
    } catch {
      // One faulty listener must not break delivery to the others, nor throw into the shell.
    }
  }
}

function unavailable() {
  return Promise.reject(new Error(UNAVAILABLE));
}

function call(connection, cmd, args) {
  const id = nextCallId++;
  return new Promise((resolve, reject) => {
    connection.pending.set(id, { resolve, reject });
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

// Subscribes `callback` to a native event; resolves with a function that unsubscribes it.
export async function listen(event, callback) {
  const transport = currentTransport();
  if (!transport) throw new Error(UNAVAILABLE);
  const connection = connect(transport);
  const handler = nextHandlerId++;
  connection.handlers.set(handler, callback);
  let eventId;
  try {
    eventId = await call(connection, "plugin:event|listen", { event, target: { kind: "Any" }, handler });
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
    return call(connection, "plugin:event|unlisten", { event, eventId });
  };
}
