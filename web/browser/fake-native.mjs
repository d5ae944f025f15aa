// The native side as the page sees it, installed into the page before any of its scripts runs
// (page.addInitScript). `installFakeNative` is serialised into the page, so it must not use
// anything outside its own body.
//
// An outcome is { value } (the call resolves with it), { error } (the call rejects with it: the
// native side's error text, or any other JSON value), { thrown } (it rejects with an Error of that
// message, which only a host object can do) or { hold: true } (the call stays pending until the
// test releases it). A { value } outcome may add `throwing`: a path into the value (keys and
// indexes) whose last member becomes a getter that throws; only a host object can hand such a
// value over, as no JSON answer can carry one.
// Each command answers from its queue first, then from its default; a command with neither is
// refused the way the window shell refuses an unknown command.
export function installFakeNative(config) {
  const HOST_METHODS = [
    ["state", "state", []],
    ["createGroup", "create_group", ["name"]],
    ["joinGroup", "join_group", ["code", "name"]],
    ["pairingStatus", "pairing_status", []],
    ["listDevices", "list_devices", []],
    ["issueInvite", "issue_invite", []],
    ["cancelInvite", "cancel_invite", []],
    ["listPendingPairings", "list_pending_pairings", []],
    ["approvePairing", "approve_pairing", ["id"]],
    ["rejectPairing", "reject_pairing", ["id"]],
    ["revokeDevice", "revoke_device", ["id"]],
    ["renameSelf", "rename_self", ["name"]],
    ["getFeed", "get_feed", ["cursor"]],
    ["sendText", "send_text", ["text", "ttlSeconds"]],
    ["copyText", "copy_text", ["transfer"]],
    ["setClipboardWatching", "set_clipboard_watching", ["enabled"]],
    ["pickFiles", "pick_files", []],
    ["takeSharedPayload", "take_shared_payload", []],
    ["sendFiles", "send_files", ["sourceIds", "ttlSeconds"]],
    ["downloadFile", "download_file", ["transferId", "fileId"]],
    ["logout", "logout", []],
  ];

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const calls = [];
  const queues = new Map();
  const defaults = new Map(Object.entries(config.defaults ?? {}));
  const held = [];
  const subscriptions = [];
  const violations = [];
  let receiver = null;
  let nextEventId = 1;
  for (const [cmd, outcomes] of Object.entries(config.queues ?? {})) queues.set(cmd, [...outcomes]);

  // Registered before the page's own scripts, so even a refused first script is seen.
  document.addEventListener(
    "securitypolicyviolation",
    (event) =>
      violations.push({
        directive: event.violatedDirective,
        blocked: event.blockedURI,
        source: event.sourceFile,
        sample: event.sample,
      }),
    true,
  );

  function nextOutcome(cmd) {
    const queue = queues.get(cmd);
    if (queue && queue.length > 0) return queue.shift();
    if (defaults.has(cmd)) return defaults.get(cmd);
    return { error: `Command ${cmd} not found` };
  }

  function withThrowingMember(value, path) {
    const parent = path.slice(0, -1).reduce((node, key) => node[key], value);
    const member = path[path.length - 1];
    Object.defineProperty(parent, member, {
      enumerable: true,
      get() {
        throw new Error(`the member ${path.join(".")} cannot be read`);
      },
    });
    return value;
  }

  function settle(outcome, resolve, reject) {
    if ("thrown" in outcome) reject(new Error(outcome.thrown));
    else if ("error" in outcome) reject(copy(outcome.error) ?? null);
    else if (outcome.throwing) resolve(withThrowingMember(copy(outcome.value), outcome.throwing));
    else resolve(copy(outcome.value ?? null));
  }

  // Answers arrive as microtasks: the page's timers may be fake, and the test drives them.
  function runCommand(cmd, args) {
    const outcome = nextOutcome(cmd);
    return new Promise((resolve, reject) => {
      if (outcome.hold) held.push({ cmd, args, resolve, reject });
      else queueMicrotask(() => settle(outcome, resolve, reject));
    });
  }

  function deliver(message) {
    if (receiver) receiver(copy(message));
  }

  function handleInvoke(message) {
    const { id, cmd, args } = message;
    if (cmd === "plugin:event|listen") {
      const eventId = nextEventId++;
      subscriptions.push({ event: args.event, handler: args.handler, eventId, target: args.target });
      queueMicrotask(() => deliver({ kind: "answer", id, ok: true, value: eventId }));
      return;
    }
    if (cmd === "plugin:event|unlisten") {
      const index = subscriptions.findIndex((s) => s.event === args.event && s.eventId === args.eventId);
      if (index >= 0) subscriptions.splice(index, 1);
      queueMicrotask(() => deliver({ kind: "answer", id, ok: true, value: null }));
      return;
    }
    runCommand(cmd, args).then(
      (value) => deliver({ kind: "answer", id, ok: true, value }),
      (value) => deliver({ kind: "answer", id, ok: false, value }),
    );
  }

  window.__LINDEVAR_TRANSPORT__ = {
    send(text) {
      const message = JSON.parse(text);
      calls.push({ via: "transport", kind: message.kind, cmd: message.cmd, args: message.args });
      if (message.kind === "invoke") handleInvoke(message);
    },
    setReceiver(fn) {
      receiver = fn;
    },
  };

  if (config.host) {
    const host = {};
    for (const [method, cmd, params] of HOST_METHODS) {
      host[method] = (...values) => {
        // Built as the command's argument object would travel: undefined members left out.
        const args = copy(Object.fromEntries(params.map((name, i) => [name, values[i]]))) ?? {};
        calls.push({ via: "host", cmd, args, argumentCount: values.length });
        return runCommand(cmd, args);
      };
    }
    window.__LINDEVAR_NATIVE__ = host;
  }

  window.__fakeNative = {
    calls: () => copy(calls),
    subscriptions: () => copy(subscriptions),
    violations: () => copy(violations),
    push(cmd, outcomes) {
      if (!queues.has(cmd)) queues.set(cmd, []);
      queues.get(cmd).push(...outcomes);
    },
    setDefault(cmd, outcome) {
      defaults.set(cmd, outcome);
    },
    heldCount: (cmd) => held.filter((h) => h.cmd === cmd).length,
    // Settles the oldest held call of `cmd`; false when none is held.
    release(cmd, outcome) {
      const index = held.findIndex((h) => h.cmd === cmd);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      settle(outcome, call.resolve, call.reject);
      return true;
    },
    // Delivers the event to every subscription of it; answers how many there were.
    emit(event, payload) {
      const targets = subscriptions.filter((s) => s.event === event);
      for (const s of targets) {
        deliver({ kind: "event", handler: s.handler, event: { event, id: s.eventId, payload: payload ?? null } });
      }
      return targets.length;
    },
  };
}
