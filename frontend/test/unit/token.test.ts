import { describe, expect, it } from "vitest";
import {
  expiryOrDefault,
  isAuthenticationFailure,
  isPassingFailure,
  renewalPeriod,
  renewsAtOnce,
  tokenExpiry,
} from "@/auth/token";
import type { RequestCause } from "@/native";
import { serializableError } from "../support/fake-native";

function b64url(text: string): string {
  return Buffer.from(text, "utf8").toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
const jwt = (claims: string) => `${b64url('{"alg":"none"}')}.${b64url(claims)}.sig`;
const withCause = (code: string, message: string, cause: RequestCause) => ({ ...serializableError(code, message), cause });

describe("token expiry", () => {
  it.each<[string, string | null, number | null]>([
    ["exp in seconds", jwt('{"exp":1700000000}'), 1_700_000_000_000],
    ["fractional exp", jwt('{"exp":1700000000.5}'), 1_700_000_000_500],
    ["claims needing '-' and '_'", jwt('{"exp":1700000000,"n":"??>>~~"}'), 1_700_000_000_000],
    ["UTF-8 claims", jwt('{"name":"Zoë","exp":42}'), 42_000],
    ["exp zero", jwt('{"exp":0}'), null],
    ["exp as a text", jwt('{"exp":"1700000000"}'), null],
    ["no exp", jwt('{"sub":"u"}'), null],
    ["claims not JSON", `${b64url("{}")}.${b64url("not json")}.sig`, null],
    ["claims not Base64url", "a.%%%.c", null],
    ["two parts", `${b64url("{}")}.${b64url('{"exp":1}')}`, null],
    ["four parts", `a.${b64url('{"exp":1}')}.c.d`, null],
    ["invalid UTF-8", `a.${Buffer.from([0x7b, 0xff, 0x7d]).toString("base64url")}.c`, null],
    ["no token", null, null],
  ])("%s", (_name, token, expected) => {
    expect(tokenExpiry(token)).toBe(expected);
  });

  it("gives a token without an expiry one hour from now", () => {
    expect(expiryOrDefault(jwt('{"sub":"u"}'), 1_000)).toBe(3_601_000);
    expect(expiryOrDefault(jwt('{"exp":5}'), 1_000)).toBe(5_000);
  });
});

describe("failure classes", () => {
  it.each<[string, unknown, boolean, boolean, boolean]>([
    // failure, authentication (check), authentication (renewal), passing
    ["refresh refused", serializableError("AUTH_ERROR", "Refresh token invalid or expired"), true, true, false],
    ["no refresh token", "No Auth0 refresh token found", true, true, false],
    ["token missing", serializableError("AUTH_ERROR", "Authentication token not found"), true, true, false],
    ["401", serializableError("AUTH_ERROR", "HTTP 401 Unauthorized"), true, true, false],
    ["AuthError kind", "AuthError: bad", true, true, false],
    ["expired only", serializableError("AUTH_ERROR", "Token expired"), true, false, false],
    ["timeout", new Error("Token validation timeout"), false, false, true],
    ["network", serializableError("NETWORK_ERROR", "Network error: connection refused"), false, false, true],
    ["server unreachable", serializableError("HTTP_ERROR", "HTTP client error: connection failed: Could not resolve host: api.example.com"), false, false, true],
    ["busy server", withCause("SERVER_PROXY_ERROR", "Server proxy error: Server error: try again later", { kind: "http_status", status: 503 }), false, false, true],
    ["busy server's record", withCause("SERVER_PROXY_ERROR", "Server proxy error: down (HTTP Status: 503)", { kind: "http_status", status: 503 }), false, false, true],
    ["rate limit", withCause("SERVER_PROXY_ERROR", "Server proxy error: Rate limit exceeded: slow down", { kind: "http_status", status: 429 }), false, false, true],
    ["status without a phrase", withCause("SERVER_PROXY_ERROR", "Server proxy error: Server error: origin unreachable", { kind: "http_status", status: 522 }), false, false, true],
    ["renewal on a busy server, without a cause", serializableError("EXTERNAL_SERVICE_ERROR", "External service error: Token refresh failed (HTTP 503 Service Unavailable): busy"), false, false, true],
    ["empty reply", withCause("HTTP_ERROR", "HTTP client error: Request failed: Empty reply from server", { kind: "transport" }), false, false, true],
    ["untrusted certificate", withCause("HTTP_ERROR", "HTTP client error: Request failed: SSL certificate problem: self-signed certificate", { kind: "tls" }), false, false, true],
    ["refused by status", withCause("ACCESS_DENIED_ERROR", "Access denied: no", { kind: "http_status", status: 403 }), true, true, false],
    ["a status that decides nothing", withCause("NOT_FOUND_ERROR", "Not found: Resource not found: gone", { kind: "http_status", status: 404 }), false, false, false],
    ["both", "Authentication failed: connection reset", true, true, true],
    ["neither", serializableError("DATABASE_ERROR", "Database error: locked"), false, false, false],
    ["not a failure record", 42, false, false, false],
  ])("%s", (_name, failure, checkAuth, renewalAuth, passing) => {
    expect(isAuthenticationFailure(failure, { countTokenExpired: true })).toBe(checkAuth);
    expect(isAuthenticationFailure(failure, { countTokenExpired: false })).toBe(renewalAuth);
    expect(isPassingFailure(failure)).toBe(passing);
  });
});

describe("renewal period", () => {
  const now = 1_000_000;
  const minute = 60_000;
  it.each<[string, number | null, number, number, boolean]>([
    // expiry, low end (random 0), high end (random → 1), runs at once
    ["10 minutes left", now + 10 * minute, 270_000, 330_000, false],
    ["2 minutes left: the 60 s floor", now + 2 * minute, 54_000, 66_000, false],
    ["an hour left", now + 60 * minute, 2_970_000, 3_630_000, false],
    ["expiry past", now - 1, 2_700_000, 3_300_000, true],
    ["expiry now", now, 2_700_000, 3_300_000, true],
    ["no expiry", null, 2_700_000, 3_300_000, false],
  ])("%s", (_name, expiry, low, high, atOnce) => {
    expect(renewalPeriod(expiry, now, () => 0)).toBe(low);
    const top = renewalPeriod(expiry, now, () => 0.999_999_999);
    expect(top).toBeLessThan(high);
    expect(top).toBeGreaterThanOrEqual(high - 1);
    expect(Number.isInteger(renewalPeriod(expiry, now, () => 0.123_456))).toBe(true);
    expect(renewsAtOnce(expiry, now)).toBe(atOnce);
  });

  it("never exceeds what a browser timer can wait (a longer delay would fire at once, again and again)", () => {
    const farAway = now + 400 * 24 * 3_600_000;
    expect(renewalPeriod(farAway, now, () => 0.5)).toBe(2_147_483_647);
  });
});
