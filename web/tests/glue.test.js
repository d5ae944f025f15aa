import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, onResume } from "../src/shell/glue.js";
import { watchConsole } from "./console-watch.js";

// A stand-in for the native shell's transport: records what the page sends and delivers messages
// to the page's receiver. `onSend` lets a test act at the moment a message leaves the page.
function installShell() {
  const shell = { texts: [], sent: [], receiver: null, onSend: null };
  const transport = Object.freeze({
    send(text) {
      shell.texts.push(text);
      const message = JSON.parse(text);
      shell.sent.push(message);
      shell.onSend?.(message);
    },
    setReceiver(fn) {
      shell.receiver = fn;
    },
  });
  shell.deliver = (message) => shell.receiver(message);
  shell.answer = (id, ok, value) => shell.deliver({ kind: "answer", id, ok, value });
  shell.last = () => shell.sent[shell.sent.length - 1];
  vi.stubGlobal("window", { __LINDEVAR_TRANSPORT__: transport });
  return shell;
}

// Subscribes through the glue and answers the listen call with `eventId`.
async function subscribe(shell, event, callback, eventId) {
  const pending = listen(event, callback);
  const request = shell.last();
  shell.answer(request.id, true, eventId);
  return { unlisten: await pending, handler: request.args.handler };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("invoke", () => {
  it("sends one invoke message per call with a fresh integer id", () => {
    const shell = installShell();
    invoke("state");
    invoke("send_text", { text: "привет", ttl: undefined, nested: { keep: 1, drop: undefined } });
    invoke("pair", null);

    expect(shell.texts[0]).toContain('"args":{}');
    expect(shell.sent).toEqual([
      { kind: "invoke", id: shell.sent[0].id, cmd: "state", args: {} },
      { kind: "invoke", id: shell.sent[1].id, cmd: "send_text", args: { text: "привет", nested: { keep: 1 } } },
      { kind: "invoke", id: shell.sent[2].id, cmd: "pair", args: {} },
    ]);
    const ids = shell.sent.map((m) => m.id);
    for (const id of ids) expect(Number.isInteger(id)).toBe(true);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("settles each call from the answer carrying its id, with the value as it came", async () => {
    const shell = installShell();
    const cases = [
      { ok: true, value: { status: "ready", platform: "linux", clipboardWatching: true } },
      { ok: true, value: null },
      { ok: true, value: 0 },
      { ok: true, value: false },
      { ok: false, value: "NOT_PAIRED: the device is not paired" },
      { ok: false, value: { code: "X" } },
    ];
    const calls = cases.map((c, i) => ({ ...c, promise: invoke(`cmd${i}`), id: shell.last().id }));
    // Answered in reverse order: only the id ties an answer to its call.
    for (const c of [...calls].reverse()) shell.answer(c.id, c.ok, c.value);

    for (const c of calls) {
      if (c.ok) {
        await expect(c.promise).resolves.toEqual(c.value);
      } else {
        const reason = await c.promise.then(
          () => "resolved",
          (r) => r,
        );
        // Rejected with the value itself, not an Error around it.
        expect(reason).toEqual(c.value);
        expect(reason).not.toBeInstanceOf(Error);
      }
    }
  });

  it("ignores answers for unknown or already answered ids and malformed messages", async () => {
    const shell = installShell();
    const promise = invoke("state");
    const { id } = shell.last();
    expect(() => {
      shell.answer(id + 1000, true, "stray");
      shell.deliver(null);
      shell.deliver("text");
      shell.deliver({ kind: "other", id });
    }).not.toThrow();
    shell.answer(id, true, "first");
    expect(() => shell.answer(id, false, "second")).not.toThrow();
    await expect(promise).resolves.toBe("first");
  });

  it("rejects with the error when the arguments cannot be written as JSON", async () => {
    installShell();
    await expect(invoke("state", { big: 1n })).rejects.toBeInstanceOf(TypeError);
  });
});

describe("listen", () => {
  it("registers under a new handler id and routes events by handler id", async () => {
    const shell = installShell();
    const first = vi.fn();
    const second = vi.fn(() => {
      throw new Error("listener fault");
    });
    const output = watchConsole();

    const a = await subscribe(shell, "device-event", first, 7);
    expect(shell.sent[0]).toMatchObject({
      cmd: "plugin:event|listen",
      args: { event: "device-event", target: { kind: "Any" }, handler: a.handler },
    });
    expect(Number.isInteger(a.handler)).toBe(true);
    const b = await subscribe(shell, "clipboard-watching-changed", second, 8);
    expect(b.handler).not.toBe(a.handler);

    const event = { event: "device-event", id: 7, payload: { device: "d1" } };
    shell.deliver({ kind: "event", handler: a.handler, event });
    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith(event);
    expect(second).not.toHaveBeenCalled();

    // A throwing callback stays inside the page, silently; an unknown handler is ignored.
    expect(() => shell.deliver({ kind: "event", handler: b.handler, event: { event: "x", id: 8 } })).not.toThrow();
    expect(second).toHaveBeenCalledTimes(1);
    expect(() => shell.deliver({ kind: "event", handler: 99999, event })).not.toThrow();
    expect(first).toHaveBeenCalledTimes(1);
    expect(output.written()).toEqual([]);
    output.restore();
  });

  it("unlisten drops the callback before asking the shell, and asks only once", async () => {
    const shell = installShell();
    const callback = vi.fn();
    const { unlisten, handler } = await subscribe(shell, "device-event", callback, 42);

    // The shell delivers one more event at the very moment the unlisten call leaves the page.
    shell.onSend = (message) => {
      if (message.cmd === "plugin:event|unlisten") {
        shell.deliver({ kind: "event", handler, event: { event: "device-event", id: 42, payload: null } });
      }
    };
    const done = unlisten();
    const request = shell.last();
    expect(request).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "device-event", eventId: 42 } });
    expect(callback).not.toHaveBeenCalled();
    shell.answer(request.id, true, null);
    await expect(done).resolves.toBeNull();

    const sentBefore = shell.sent.length;
    await unlisten();
    expect(shell.sent.length).toBe(sentBefore);
  });

  it("drops the callback and rejects with the shell's value when the listen call is refused", async () => {
    const shell = installShell();
    const callback = vi.fn();
    const pending = listen("device-event", callback);
    const request = shell.last();
    shell.answer(request.id, false, "event not allowed");
    await expect(pending).rejects.toBe("event not allowed");
    shell.deliver({ kind: "event", handler: request.args.handler, event: { event: "device-event", id: 1 } });
    expect(callback).not.toHaveBeenCalled();
  });
});

describe("after the transport's connection came back", () => {
  it("subscribes again under the same handlers, then runs the resume callbacks; unlisten names the new id", async () => {
    const shell = installShell();
    const callback = vi.fn();
    const { unlisten, handler } = await subscribe(shell, "device-event", callback, 7);
    // One still being made when the connection comes back: its own call stands.
    listen("clipboard-watching-changed", () => {});
    const making = shell.last();
    const order = [];
    const resumed = vi.fn(() => order.push(shell.sent.length));
    const stop = onResume(resumed);

    const before = shell.sent.length;
    shell.deliver({ kind: "resumed" });
    expect(shell.sent.slice(before)).toEqual([
      {
        kind: "invoke",
        id: shell.last().id,
        cmd: "plugin:event|listen",
        args: { event: "device-event", target: { kind: "Any" }, handler },
      },
    ]);
    expect(order).toEqual([before + 1]);
    shell.answer(shell.last().id, true, 31);
    shell.answer(making.id, true, 8);
    await Promise.resolve();

    shell.deliver({ kind: "event", handler, event: { event: "device-event", id: 31 } });
    expect(callback).toHaveBeenCalledTimes(1);
    const done = unlisten();
    expect(shell.last().args).toEqual({ event: "device-event", eventId: 31 });
    shell.answer(shell.last().id, true, null);
    await done;

    stop();
    shell.deliver({ kind: "resumed" });
    expect(resumed).toHaveBeenCalledTimes(1);
  });

  it("a subscription let go of while it is made again names no old id, and the new one is ended", async () => {
    const shell = installShell();
    const { unlisten } = await subscribe(shell, "device-event", () => {}, 7);
    const mark = shell.sent.length;
    shell.deliver({ kind: "resumed" });
    const again = shell.last();
    await unlisten();
    shell.answer(again.id, true, 32);
    await Promise.resolve();
    await Promise.resolve();
    expect(shell.sent.slice(mark).map((m) => [m.cmd, m.args.eventId])).toEqual([
      ["plugin:event|listen", undefined],
      ["plugin:event|unlisten", 32],
    ]);
  });

  it("a subscription whose call was lost is made again at once, and only once when the connection is back", async () => {
    const shell = installShell();
    const callback = vi.fn();
    let unlisten = null;
    listen("device-event", callback).then((fn) => {
      unlisten = fn;
    });
    const first = shell.last();
    shell.deliver({ kind: "answer", id: first.id, ok: false, value: "the program is not reachable", lost: true });
    await Promise.resolve();
    expect(unlisten).toBeNull();
    const again = shell.last();
    expect(again).toMatchObject({ cmd: "plugin:event|listen", args: { event: "device-event", handler: first.args.handler } });
    expect(again.id).not.toBe(first.id);

    const sent = shell.sent.length;
    shell.deliver({ kind: "resumed" });
    expect(shell.sent).toHaveLength(sent);
    shell.answer(again.id, true, 9);
    await vi.waitFor(() => expect(unlisten).not.toBeNull());
    shell.deliver({ kind: "event", handler: first.args.handler, event: { event: "device-event", id: 9 } });
    expect(callback).toHaveBeenCalledTimes(1);
    unlisten();
    expect(shell.last().args).toEqual({ event: "device-event", eventId: 9 });

    // A command call lost so fails as any other.
    const pending = invoke("state");
    shell.deliver({ kind: "answer", id: shell.last().id, ok: false, value: "the program is not reachable", lost: true });
    await expect(pending).rejects.toBe("the program is not reachable");
  });
});

describe("without the window shell", () => {
  const environments = [
    { name: "no window at all", install: () => vi.stubGlobal("window", undefined) },
    { name: "window without the transport", install: () => vi.stubGlobal("window", {}) },
    {
      name: "transport without its functions",
      install: () => vi.stubGlobal("window", { __LINDEVAR_TRANSPORT__: Object.freeze({}) }),
    },
  ];
  for (const env of environments) {
    it(`rejects invoke and listen with an Error: ${env.name}`, async () => {
      env.install();
      for (const promise of [invoke("state"), listen("device-event", () => {})]) {
        const reason = await promise.then(
          () => "resolved",
          (r) => r,
        );
        expect(reason).toBeInstanceOf(Error);
        expect(reason.message).toBe("the window shell is not available");
      }
    });
  }
});
