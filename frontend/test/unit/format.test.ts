import { describe, expect, it } from "vitest";
import { formatBytes, formatDateTime, formatElapsed } from "@/lib/format";

describe("running time", () => {
  it.each([
    [0, "0:00"],
    [-5000, "0:00"],
    [999, "0:00"],
    [59_999, "0:59"],
    [60_000, "1:00"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [36_610_000, "10:10:10"],
    [Number.NaN, "0:00"],
  ])("%s ms shows %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("sizes", () => {
  it.each<[number | null | undefined, string]>([
    [undefined, "-"],
    [null, "-"],
    [0, "-"],
    [-1, "-"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [524_288_000, "500.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("%s bytes show %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("dates", () => {
  it.each([0, Date.UTC(2026, 0, 15, 9, 0, 0), 1_790_000_000_123, -86_400_000, Number.NaN])("%s reads as the locale's date and time", (time) => {
    expect(formatDateTime(time)).toBe(new Date(time).toLocaleString());
  });
});
