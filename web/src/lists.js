// The lists the native side answers with, read only when they have the shape the page renders:
// a list is an array, and each of its entries an object.
import { idKey } from "./fields.js";

export function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isRecordList(value) {
  return Array.isArray(value) && value.every(isRecord);
}

// Any other kind is shown as a file card.
export function isTextTransfer(item) {
  return item.kind === "text";
}

// What a component renders of a list: an item that got in some other way than a checked refresh
// (a send's answer) must not take the whole page down with it.
export function recordsOf(list) {
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

// The three lists of one refresh, or an Error when any of them is not what the page renders, so
// the refresh fails as a whole and nothing it read replaces what is shown.
export function workspaceLists(devices, requests, feed) {
  const listsFit =
    isRecordList(devices) &&
    isRecordList(requests) &&
    isRecord(feed) &&
    isRecordList(feed.items) &&
    feed.items.every((item) => isTextTransfer(item) || isRecordList(item.files));
  if (!listsFit) throw new Error("the workspace lists have the wrong shape");
  return { devices: firstOfEachId(devices), requests: firstOfEachId(requests), items: firstOfEachId(feed.items) };
}

// A list with only the first entry of each id. Two entries under one id would share a React key,
// and React then keeps a card that a later list no longer holds. Entries without a usable id stay.
export function firstOfEachId(list) {
  const seen = new Set();
  const kept = list.filter((entry) => {
    const key = idKey(entry?.id);
    if (key === null) return true;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return kept.length === list.length ? list : kept;
}

// `item` before the entries of `list`, none of which keeps its id: the feed's re-read may have
// brought the item in before the answer that names it arrived.
export function putFirst(item, list) {
  const key = idKey(item?.id);
  return [item, ...(key === null ? list : list.filter((entry) => idKey(entry?.id) !== key))];
}
