// What the page learns from the application token and from sign-in failures, and when it renews.
import type { RequestCause } from "@/native";

export const DEFAULT_TOKEN_LIFETIME_MS = 3_600_000;

function base64UrlDecode(part: string): Uint8Array | null {
  let text = part.replace(/-/g, "+").replace(/_/g, "/");
  while (text.length % 4 !== 0) text += "=";
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

/** Expiry in epoch milliseconds from the token's `exp` claim; null when it has none. */
export function tokenExpiry(token: string | null | undefined): number | null {
  if (typeof token !== "string") return null;
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  const bytes = base64UrlDecode(parts[1]);
  if (!bytes) return null;
  try {
    const claims: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    if (typeof claims !== "object" || claims === null) return null;
    const exp = (claims as { exp?: unknown }).exp;
    return typeof exp === "number" && Number.isFinite(exp) && exp !== 0 ? exp * 1000 : null;
  } catch {
    return null;
  }
}

/** The expiry to keep after a successful check, refresh or sign-in. */
export function expiryOrDefault(token: string | null | undefined, now: number): number {
  return tokenExpiry(token) ?? now + DEFAULT_TOKEN_LIFETIME_MS;
}

// --- failure classes -------------------------------------------------------------------------
//
// A failure of a request says what it ran into (its `cause`): the server's status, or the way the
// network failed. Only the server's refusal of the token (401, 403) asks the user to sign in
// again; a busy or broken server (408, 429, 5xx) and every network failure may pass and keep the
// token. Failures without a cause, and statuses that say neither, are told by their words.

const AUTH_PHRASES = [
  "refresh token invalid or expired",
  "no auth0 refresh token found",
  "authentication token not found",
  "authentication failed",
  "unauthorized",
  "autherror",
];
const PASSING_PHRASES = [
  "timeout",
  "timed out",
  "network",
  "connection",
  "http 429",
  "http 500",
  "http 502",
  "http 503",
  "http 504",
];
const NETWORK_CAUSES = new Set(["connect", "timeout", "tls", "transport"]);

/** The request cause a failure record carries, or null. */
export function requestCause(error: unknown): RequestCause | null {
  if (typeof error !== "object" || error === null) return null;
  const cause = (error as { cause?: unknown }).cause;
  if (typeof cause !== "object" || cause === null) return null;
  const { kind, status } = cause as { kind?: unknown; status?: unknown };
  if (kind === "http_status") {
    return typeof status === "number" && Number.isInteger(status) ? { kind, status } : null;
  }
  return typeof kind === "string" && NETWORK_CAUSES.has(kind) ? ({ kind } as RequestCause) : null;
}

type Verdict = "authentication" | "passing" | null;

/** What the cause alone decides; null when it decides nothing. */
function verdictOf(error: unknown): Verdict {
  const cause = requestCause(error);
  if (!cause) return null;
  if (cause.kind !== "http_status") return "passing";
  const { status } = cause;
  if (status === 401 || status === 403) return "authentication";
  if (status === 408 || status === 429 || (status >= 500 && status <= 599)) return "passing";
  return null;
}

export function failureText(error: unknown): string {
  if (typeof error === "string") return error.toLowerCase();
  if (typeof error === "object" && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message.toLowerCase();
  }
  return "";
}

/**
 * A failure that means the user must sign in again. By its words, the stored-token check also
 * counts "token expired"; the renewal does not (its refresh cures an expired token).
 */
export function isAuthenticationFailure(error: unknown, options: { countTokenExpired: boolean }): boolean {
  const verdict = verdictOf(error);
  if (verdict) return verdict === "authentication";
  const text = failureText(error);
  if (AUTH_PHRASES.some((phrase) => text.includes(phrase))) return true;
  return options.countTokenExpired && text.includes("token expired");
}

/** A failure that may pass by itself (network trouble, a busy server). */
export function isPassingFailure(error: unknown): boolean {
  const verdict = verdictOf(error);
  if (verdict) return verdict === "passing";
  const text = failureText(error);
  return PASSING_PHRASES.some((phrase) => text.includes(phrase));
}

// --- renewal ---------------------------------------------------------------------------------

export const RENEWAL_FLOOR_MS = 60_000;
export const RENEWAL_MARGIN_MS = 300_000;
export const RENEWAL_WITHOUT_EXPIRY_MS = 3_000_000;
/** Browsers run a timer with a longer delay at once (the delay is a signed 32-bit number). */
export const MAX_TIMER_DELAY_MS = 2_147_483_647;

/**
 * Milliseconds between renewals: five minutes before the expiry (at least one minute), or
 * 50 minutes without a future expiry; spread by a factor in [0.9, 1.1) drawn from `random`.
 */
export function renewalPeriod(expiresAt: number | null | undefined, now: number, random: () => number = Math.random): number {
  const base =
    typeof expiresAt === "number" && expiresAt > now
      ? Math.max(RENEWAL_FLOOR_MS, expiresAt - now - RENEWAL_MARGIN_MS)
      : RENEWAL_WITHOUT_EXPIRY_MS;
  return Math.min(MAX_TIMER_DELAY_MS, Math.floor(base * (0.9 + random() * 0.2)));
}

/** With an expiry already past the first renewal runs at once. */
export function renewsAtOnce(expiresAt: number | null | undefined, now: number): boolean {
  return typeof expiresAt === "number" && expiresAt <= now;
}
