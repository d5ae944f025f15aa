// What the page shows of a record's fields. The service's answers can carry a field of another
// type than the page reads (an API that grew); such a field is shown as if it were absent rather
// than handed to React as it came, which would take the whole page down.

export function shownText(value) {
  return typeof value === "string" ? value : "";
}

// A byte count, or null when there is none to show.
export function shownByteCount(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// Only a text that reads as a date-time; a number or an array of one would read too, and mean
// something else.
export function readDate(value) {
  if (typeof value !== "string") return null;
  const time = Date.parse(value);
  return Number.isNaN(time) ? null : new Date(time);
}

export function isTrue(value) {
  return value === true;
}

// What identifies an entry by its id: only a text or a number does, else null.
export function idKey(id) {
  return typeof id === "string" || typeof id === "number" ? `id:${id}` : null;
}

// A list entry's key: its id when that is a text or a number, else its place, so an odd id can
// neither collide with a real one nor reach React's key coercion.
export function entryKey(id, index) {
  return idKey(id) ?? `at:${index}`;
}
