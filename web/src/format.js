import { readDate, shownByteCount } from "./fields.js";

const KIB = 1024;
const MIB = 1024 * 1024;

// A size the service left out (null) or sent as something other than a number counts as nothing.
function byteCount(value) {
  return shownByteCount(value) ?? 0;
}

// Tenths of bytes / unit, the exact quotient rounded half up. Integer arithmetic keeps
// halves such as 1280 / 1024 = 1.25 exact.
function roundedTenths(bytes, unit) {
  if (Number.isSafeInteger(bytes)) return (BigInt(bytes) * 20n + BigInt(unit)) / (2n * BigInt(unit));
  return BigInt(Math.floor((bytes * 10) / unit + 0.5));
}

// Always "." and always a tenths digit, whatever the locale.
function oneDecimal(bytes, unit) {
  const tenths = roundedTenths(bytes, unit);
  return `${tenths / 10n}.${tenths % 10n}`;
}

export function formatSize(bytes) {
  const count = byteCount(bytes);
  if (count < KIB) return `${count} Б`;
  if (count < MIB) return `${oneDecimal(count, KIB)} КиБ`;
  return `${oneDecimal(count, MIB)} МиБ`;
}

// Sum of a file selection; a null size counts as nothing.
export function totalBytes(files) {
  return files.reduce((sum, file) => sum + byteCount(file.size), 0);
}

// A byte count in MiB with one decimal and no unit: the send button adds " МиБ" itself.
export function formatMebibytes(bytes) {
  return oneDecimal(byteCount(bytes), MIB);
}

export function ttlChoiceLabel(seconds) {
  return `${seconds / 60} мин`;
}

// A card's time: the web view's own locale and time format; nothing for a time that does not
// read as one.
export function formatLocalTime(dateTime) {
  return readDate(dateTime)?.toLocaleTimeString() ?? "";
}

// An invite's expiry as a 24-hour HH:MM in local time, or null when it does not read as a time.
export function formatExpiryTime(dateTime) {
  return readDate(dateTime)?.toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" }) ?? null;
}
