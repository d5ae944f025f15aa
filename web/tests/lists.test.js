import { describe, expect, it } from "vitest";
import { recordsOf, workspaceLists } from "../src/lists.js";

const DEVICE = { id: "d1", name: "ПК", platform: "windows", online: true, isCurrent: true };
const REQUEST = { id: "r1", verificationCode: "482913" };
const TEXT = { id: "t1", kind: "text", text: "x" };
const FILES = { id: "f1", kind: "file", files: [{ id: "a", name: "a.bin", size: 1 }] };

describe("workspaceLists", () => {
  it("hands back the three lists as they came, the same objects", () => {
    const devices = [DEVICE];
    const requests = [REQUEST];
    const items = [TEXT, FILES, { ...FILES, id: "f2", files: [] }, { id: "odd", kind: "Text", files: [] }];
    const lists = workspaceLists(devices, requests, { items, nextCursor: "c" });
    expect(lists).toEqual({ devices, requests, items });
    expect(lists.devices).toBe(devices);
    expect(lists.requests).toBe(requests);
    expect(lists.items).toBe(items);
  });

  it("accepts empty lists", () => {
    expect(workspaceLists([], [], { items: [] })).toEqual({ devices: [], requests: [], items: [] });
  });

  // Each case spoils one answer of an otherwise good refresh.
  const good = { devices: [DEVICE], requests: [REQUEST], feed: { items: [TEXT, FILES] } };
  const file = (files) => ({ ...FILES, files });
  const cases = [
    { name: "devices as an object", devices: { d1: DEVICE } },
    { name: "devices as null", devices: null },
    { name: "devices as a text", devices: "ПК" },
    { name: "a device that is null", devices: [DEVICE, null] },
    { name: "a device that is a text", devices: ["d1"] },
    { name: "a device that is an array", devices: [[DEVICE]] },
    { name: "requests as an object", requests: { length: 1, 0: REQUEST } },
    { name: "requests as a text", requests: "482913" },
    { name: "requests as undefined", requests: undefined },
    { name: "a request that is null", requests: [null] },
    { name: "the feed as null", feed: null },
    { name: "the feed as an array", feed: [TEXT] },
    { name: "items missing", feed: {} },
    { name: "items as null", feed: { items: null } },
    { name: "items as an object", feed: { items: { 0: TEXT } } },
    { name: "an item that is null", feed: { items: [TEXT, null] } },
    { name: "an item that is a number", feed: { items: [1] } },
    { name: "a file transfer with files null", feed: { items: [TEXT, file(null)] } },
    { name: "a file transfer without files", feed: { items: [{ id: "f", kind: "file" }] } },
    { name: "a file transfer with files as an object", feed: { items: [file({ a: FILES.files[0] })] } },
    { name: "a file transfer with files as a text", feed: { items: [file("a.bin")] } },
    { name: "a file transfer with a file that is null", feed: { items: [file([FILES.files[0], null])] } },
    { name: "an item of another kind with files null", feed: { items: [{ id: "o", kind: "Text", files: null }] } },
  ];

  it.each(cases)("fails for $name", (c) => {
    const answers = { ...good, ...c };
    expect(() => workspaceLists(answers.devices, answers.requests, answers.feed)).toThrow(Error);
  });

  it("lets a text item without files through", () => {
    const items = [{ ...TEXT, files: null }];
    expect(workspaceLists([], [], { items }).items).toBe(items);
  });
});

describe("recordsOf", () => {
  it.each([
    { name: "an array of objects", list: [DEVICE, REQUEST], records: [DEVICE, REQUEST] },
    { name: "an array with other entries", list: [null, DEVICE, 3, "x", [REQUEST], undefined, REQUEST], records: [DEVICE, REQUEST] },
    { name: "null", list: null, records: [] },
    { name: "undefined", list: undefined, records: [] },
    { name: "an object", list: { 0: DEVICE, length: 1 }, records: [] },
    { name: "a text", list: "abc", records: [] },
  ])("of $name", ({ list, records }) => {
    expect(recordsOf(list)).toEqual(records);
  });
});
