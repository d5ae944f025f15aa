import { describe, expect, it, vi } from "vitest";
import { subscribeAll } from "../src/subscriptions.js";
import { watchConsole } from "./console-watch.js";

// A listen function whose subscriptions complete only when the test says so.
function fakeListen() {
  const calls = [];
  const listen = (event, callback) =>
    new Promise((resolve, reject) => {
      const unlisten = vi.fn();
      calls.push({ event, callback, unlisten, resolve: () => resolve(unlisten), reject });
    });
  return { listen, calls };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("subscribeAll", () => {
  it("subscribes the callback to every event and ends every subscription when stopped", async () => {
    const { listen, calls } = fakeListen();
    const callback = () => {};
    const stop = subscribeAll(listen, ["device-event", "clipboard-watching-changed"], callback);
    expect(calls.map((c) => c.event)).toEqual(["device-event", "clipboard-watching-changed"]);
    for (const c of calls) expect(c.callback).toBe(callback);
    calls.forEach((c) => c.resolve());
    await flush();
    expect(calls.some((c) => c.unlisten.mock.calls.length > 0)).toBe(false);

    stop();
    await flush();
    for (const c of calls) expect(c.unlisten).toHaveBeenCalledTimes(1);
    stop();
    await flush();
    for (const c of calls) expect(c.unlisten).toHaveBeenCalledTimes(1);
  });

  it("ends a subscription whose unsubscribe function arrives after the stop, and drops failures silently", async () => {
    const { listen, calls } = fakeListen();
    const output = watchConsole();
    const stop = subscribeAll(listen, ["early", "late", "refused"], () => {});
    // Both ways an unsubscription can fail: a throw and a rejected promise.
    calls[0].unlisten.mockImplementation(() => {
      throw new Error("shell gone");
    });
    calls[1].unlisten.mockRejectedValue("unknown event id");
    calls[0].resolve();
    await flush();
    stop();
    calls[1].resolve();
    calls[2].reject("no such event");
    await flush();
    expect(calls[0].unlisten).toHaveBeenCalledTimes(1);
    expect(calls[1].unlisten).toHaveBeenCalledTimes(1);
    expect(output.written()).toEqual([]);
    output.restore();
  });
});
