import { describe, expect, it } from "vitest";
import { TTL_CHOICES_SECONDS } from "../src/constants.js";
import {
  formatExpiryTime,
  formatLocalTime,
  formatMebibytes,
  formatSize,
  totalBytes,
  ttlChoiceLabel,
} from "../src/format.js";

// A date-time text as the service sends it (UTC) for a given local wall-clock time, so the
// expected local text does not depend on the machine's time zone.
const localInstant = (hours, minutes, seconds = 0) => new Date(2024, 2, 17, hours, minutes, seconds).toISOString();

describe("formatSize", () => {
  it.each([
    [0, "0 Б"],
    [1, "1 Б"],
    [1023, "1023 Б"],
    [1024, "1.0 КиБ"],
    [1075, "1.0 КиБ"], // 1.0498…: just below a half rounds down
    [1280, "1.3 КиБ"], // exactly 1.25: a half rounds up
    [10_240, "10.0 КиБ"],
    [1_048_575, "1024.0 КиБ"], // still below one MiB
    [1_048_576, "1.0 МиБ"],
    [104_857_600, "100.0 МиБ"],
    [5 * 1_073_741_824, "5120.0 МиБ"], // no unit above MiB
    [null, "0 Б"],
  ])("%s bytes -> %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("selection total in MiB", () => {
  it.each([
    [[], "0.0"],
    [[{ size: 1000 }], "0.0"],
    [[{ size: 52_428 }], "0.0"], // below half a tenth
    [[{ size: 52_429 }], "0.1"],
    [[{ size: 262_144 }], "0.3"], // exactly 0.25 rounds up
    [[{ size: 1_048_576 }, { size: 2_621_440 }], "3.5"],
    [[{ size: null }, { size: 1_048_576 }], "1.0"], // a null size counts 0
    [[{ size: "1048576" }, { size: {} }, { size: 1_048_576 }], "1.0"], // so does a size that is no number
    [[{ size: 104_857_600 }], "100.0"],
  ])("%j -> %s", (files, text) => {
    expect(formatMebibytes(totalBytes(files))).toBe(text);
  });
});

describe("time-to-live choices", () => {
  it("label every choice in minutes, in order", () => {
    expect(TTL_CHOICES_SECONDS.map(ttlChoiceLabel)).toEqual(["3 мин", "5 мин", "15 мин", "30 мин", "60 мин"]);
  });
});

describe("formatExpiryTime", () => {
  it.each([
    [localInstant(9, 5), "09:05"],
    [localInstant(0, 0), "00:00"],
    [localInstant(23, 59, 59), "23:59"], // seconds are dropped, not rounded
    [localInstant(13, 7, 30), "13:07"], // 24-hour clock
  ])("%s -> %s", (expiresAt, text) => {
    expect(formatExpiryTime(expiresAt)).toBe(text);
  });
});

describe("times that do not read as one", () => {
  it.each([[undefined], [null], [42], [{}], [["2024-03-17T09:05:00Z"]], ["вчера"]])("%j", (value) => {
    expect(formatLocalTime(value)).toBe("");
    expect(formatExpiryTime(value)).toBeNull();
  });
});

describe("formatLocalTime", () => {
  it("shows the local time of day with seconds and without the date", () => {
    const text = formatLocalTime(localInstant(14, 25, 37));
    expect(text).toMatch(/25/);
    expect(text).toMatch(/37/);
    expect(text).not.toMatch(/2024/);
  });
});
