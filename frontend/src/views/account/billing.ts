// The Account view's formats and rules: US dollar amounts, the usage bar, the usage period and
// the credit amount typed into the purchase dialog.

/** The smallest credit purchase the dialog offers (its field's minimum). */
export const MIN_CREDIT_PURCHASE_USD = 1;

function numeric(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return null;
}

/**
 * An amount in US dollars in the user's locale: four decimals below 1, else two; a value too
 * small to show in those decimals shows as zero; "—" for a missing or non-numeric value.
 */
export function formatUsd(value: unknown, locale?: string): string {
  const amount = numeric(value);
  if (amount === null) return "—";
  const digits = Math.abs(amount) < 1 ? 4 : 2;
  const shown = Math.abs(amount) < 0.5 * 10 ** -digits ? 0 : amount;
  return new Intl.NumberFormat(locale, {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(shown);
}

export type UsageColour = "red" | "amber" | "green";

/** The usage bar's colour: red above 80 % of the limit, amber above 50 %, green otherwise. */
export function usageColour(usage: unknown, limit: unknown): UsageColour {
  const used = numeric(usage);
  const max = numeric(limit);
  if (used === null || max === null || max <= 0) return "green";
  const ratio = used / max;
  if (ratio > 0.8) return "red";
  if (ratio > 0.5) return "amber";
  return "green";
}

/** The usage bar's fill in percent (usage taken as 0 when there is none), at most 100. */
export function usageFill(usage: unknown, limit: unknown): number {
  const max = numeric(limit);
  if (max === null || max <= 0) return 0;
  const used = numeric(usage) ?? 0;
  return Math.max(0, Math.min(100, (used / max) * 100));
}

/** The limit counts as set when it is a positive amount. */
export function hasUsageLimit(limit: unknown): boolean {
  const max = numeric(limit);
  return max !== null && max > 0;
}

/** The usage period's bounds: the current month's first day at 00:00 UTC, and now. */
export function usagePeriod(now: number = Date.now()): { startDate: string; endDate: string } {
  const date = new Date(now);
  const start = Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), 1);
  return { startDate: new Date(start).toISOString(), endDate: date.toISOString() };
}

/** The amount typed into the purchase dialog, or null when it is not a number of at least $1. */
export function parseCreditAmount(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const amount = Number(trimmed);
  return Number.isFinite(amount) && amount >= MIN_CREDIT_PURCHASE_USD ? amount : null;
}

/** A number when the value is one (numbers sent as texts included), else null. */
export function amountOf(value: unknown): number | null {
  return numeric(value);
}
