import { describe, expect, it } from "vitest";
import { firstOfEachId, putFirst, recordsOf, workspaceLists } from "../src/lists.js";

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

  it("keeps only the first entry of each id in each of the three lists", () => {
    const otherPhone = { ...DEVICE, name: "второй" };
    const lists = workspaceLists(
      [DEVICE, { ...DEVICE, id: "d2" }, otherPhone],
      [REQUEST, REQUEST],
      { items: [TEXT, FILES, { ...TEXT, text: "позже" }] },
    );
    expect(lists.devices).toEqual([DEVICE, { ...DEVICE, id: "d2" }]);
    expect(lists.devices[0]).toBe(DEVICE);
    expect(lists.requests).toEqual([REQUEST]);
    expect(lists.items).toEqual([TEXT, FILES]);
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

const entry = (id, label = String(id)) => ({ id, label });

describe("firstOfEachId", () => {
  it.each([
    { name: "an empty list", list: [], kept: [] },
    { name: "distinct ids", list: [entry("a"), entry("b"), entry(1)], kept: [0, 1, 2] },
    { name: "an id twice, the later one differing", list: [entry("a"), entry("b"), entry("a", "later")], kept: [0, 1] },
    { name: "an id three times", list: [entry("a"), entry("a"), entry("b"), entry("a")], kept: [0, 2] },
    { name: "a number id twice", list: [entry(7), entry(7, "again")], kept: [0] },
    // Both would be the same React key.
    { name: "a number and the same number as text", list: [entry(7), entry("7")], kept: [0] },
    {
      name: "entries without a usable id",
      list: [entry(null), entry(null), { label: "none" }, { label: "none" }, entry({ x: 1 }), entry({ x: 1 }), entry(["a"])],
      kept: [0, 1, 2, 3, 4, 5, 6],
    },
    { name: "entries that are not records", list: [null, "a", entry("a"), null, 3], kept: [0, 1, 2, 3, 4] },
  ])("of $name", ({ list, kept }) => {
    const result = firstOfEachId(list);
    expect(result).toHaveLength(kept.length);
    kept.forEach((index, at) => expect(result[at]).toBe(list[index]));
  });

  it("hands back the same list when it names no id twice", () => {
    const list = [entry("a"), entry(null), entry(null)];
    expect(firstOfEachId(list)).toBe(list);
  });
});

describe("putFirst", () => {
  const A = entry("a");
  const B = entry("b");
  const C = entry("c");
  const sent = (id) => entry(id, "sent");
  it.each([
    { name: "into an empty feed", item: sent("a"), list: [], rest: [] },
    { name: "an id not present", item: sent("x"), list: [A, B, C], rest: [A, B, C] },
    { name: "the same id present first", item: sent("a"), list: [A, B, C], rest: [B, C] },
    { name: "the same id in the middle", item: sent("b"), list: [A, B, C], rest: [A, C] },
    { name: "the same id last", item: sent("c"), list: [A, B, C], rest: [A, B] },
    { name: "the same id twice", item: sent("b"), list: [B, A, B], rest: [A] },
    { name: "a number id present", item: sent(5), list: [A, entry(5), B], rest: [A, B] },
    { name: "a number id present as text", item: sent(5), list: [A, entry("5")], rest: [A] },
    { name: "an id null", item: sent(null), list: [entry(null), A], rest: [entry(null), A] },
    { name: "an id that is an object", item: sent({ id: "a" }), list: [entry({ id: "a" }), A], rest: [entry({ id: "a" }), A] },
    { name: "an item without id", item: { label: "sent" }, list: [{ label: "x" }, A], rest: [{ label: "x" }, A] },
    { name: "an item that is not a record", item: null, list: [null, A], rest: [null, A] },
    { name: "a feed with entries that are not records", item: sent("a"), list: [null, A, "a"], rest: [null, "a"] },
  ])("$name", ({ item, list, rest }) => {
    const before = [...list];
    const result = putFirst(item, list);
    expect(result[0]).toBe(item);
    expect(result.slice(1)).toEqual(rest);
    expect(list).toEqual(before);
  });
});
