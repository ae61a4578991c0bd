import { describe, expect, it } from "vitest";
import { formatUsd, hasUsageLimit, parseCreditAmount, usageColour, usageFill, usagePeriod } from "@/views/account/billing";

describe("US dollar amounts", () => {
  it.each<[unknown, string]>([
    [0.1234, "$0.1234"],
    [12.3, "$12.30"],
    [0.00004, "$0.0000"],
    [-0.00004, "$0.0000"],
    [0.00005, "$0.0001"],
    [1, "$1.00"],
    [1234.5, "$1,234.50"],
    [-2.5, "-$2.50"],
    ["3.5", "$3.50"],
    [null, "—"],
    [undefined, "—"],
    ["abc", "—"],
    [Number.NaN, "—"],
  ])("%j shows %s", (value, text) => {
    expect(formatUsd(value, "en-US")).toBe(text);
  });
});

describe("usage bar", () => {
  it.each<[unknown, unknown, number, string]>([
    [45, 50, 90, "red"],
    [30, 50, 60, "amber"],
    [25, 50, 50, "green"],
    [40.5, 50, 81, "red"],
    [80, 50, 100, "red"],
    [null, 50, 0, "green"],
    [10, null, 0, "green"],
  ])("%j of %j fills %d%% in %s", (usage, limit, fill, colour) => {
    expect(usageFill(usage, limit)).toBeCloseTo(fill, 6);
    expect(usageColour(usage, limit)).toBe(colour);
  });

  it("shows the bar only with a limit", () => {
    expect([hasUsageLimit(50), hasUsageLimit(0), hasUsageLimit(null)]).toEqual([true, false, false]);
  });
});

describe("usage period", () => {
  it("runs from the month's first day at midnight UTC to now", () => {
    expect(usagePeriod(Date.UTC(2026, 2, 3, 14, 5))).toEqual({
      startDate: "2026-03-01T00:00:00.000Z",
      endDate: "2026-03-03T14:05:00.000Z",
    });
  });
});

describe("custom credit amount", () => {
  it.each<[string, number | null]>([
    ["12.5", 12.5],
    [" 25 ", 25],
    ["1", 1],
    ["abc", null],
    ["0", null],
    ["0.5", null],
    ["-10", null],
    ["", null],
    ["Infinity", null],
  ])("%j gives %j", (text, amount) => {
    expect(parseCreditAmount(text)).toBe(amount);
  });
});
