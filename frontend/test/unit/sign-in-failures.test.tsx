// The failures of a bad day at the server or on the network, exactly as the native side hands
// them to the page: the table is written by the native test that makes each of them with the real
// HTTP client against a loopback listener (tests/net/sign_in_failures_test.cpp). Each row says
// whether it must sign the user out; the stored-token check and the token renewal are run on it.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider, useAuth, type AuthContextValue } from "@/auth/AuthProvider";
import { AuthTokenRefresher } from "@/auth/AuthTokenRefresher";
import { isAuthenticationFailure, isPassingFailure, requestCause } from "@/auth/token";
import { CommandFailure, FakeNative } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { render, settle } from "../support/render";

interface FixtureRow {
  row: string;
  command: "get_user_info_with_app_jwt" | "refresh_app_jwt_auth0";
  signsOut: boolean;
  failure: { code: string; message: string; details: null; cause?: unknown };
}

const rows: FixtureRow[] = JSON.parse(
  readFileSync(path.resolve(__dirname, "../fixtures/sign-in-failures.json"), "utf8"),
).rows;
const lookups = rows.filter((r) => r.command === "get_user_info_with_app_jwt");
const refreshes = rows.filter((r) => r.command === "refresh_app_jwt_auth0");
const refreshOf = (row: string) => refreshes.find((r) => r.row === row);

const USER = { id: "u1", email: "ada@example.com", name: null, role: "user" };

function b64url(text: string): string {
  return Buffer.from(text, "utf8").toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
/** A token whose expiry has passed: the renewal runs as soon as the user is signed in. */
const EXPIRED_TOKEN = `${b64url('{"alg":"none"}')}.${b64url('{"exp":1}')}.sig`;
const STORED_TOKEN = `${b64url('{"alg":"none"}')}.${b64url('{"exp":4102444800}')}.sig`;

let auth: AuthContextValue;
function Capture() {
  auth = useAuth();
  return null;
}
function Renewal() {
  return useAuth().user ? <AuthTokenRefresher /> : null;
}

async function until(done: () => boolean) {
  for (let round = 0; round < 200 && !done(); round += 1) await settle(1);
  expect(done()).toBe(true);
}

describe("failures of a bad day, as the native side sends them", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installed = installFakeNative(new FakeNative());
  });
  afterEach(() => installed.uninstall());

  it("holds every row of the incident table, each with its cause", () => {
    expect(lookups.map((r) => r.row)).toEqual(expect.arrayContaining(["500", "503", "empty reply", "401", "403"]));
    expect(refreshes.length).toBeGreaterThan(10);
    for (const r of rows) expect(requestCause(r.failure), r.row).not.toBeNull();
  });

  it.each(lookups.map((r) => [r.row, r] as const))(
    "the stored-token check on a lookup that meets %s",
    async (_name, row) => {
      const fake = installed.fake;
      fake.token = STORED_TOKEN;
      fake.on("get_user_info_with_app_jwt", () => {
        throw new CommandFailure(row.failure);
      });
      const refreshed = refreshOf(row.row);
      fake.on("refresh_app_jwt_auth0", () => {
        if (refreshed) throw new CommandFailure(refreshed.failure);
        return null;
      });
      const view = render(
        <AuthProvider>
          <Capture />
        </AuthProvider>,
      );
      await until(() => !auth.loading);
      expect(auth.user).toBeNull();
      expect(auth.error).not.toBe("");
      if (row.signsOut) {
        expect(fake.callsOf("set_app_jwt").map((c) => c.args)).toEqual([{}]);
        expect(fake.token).toBeNull();
        expect(auth.token).toBeNull();
      } else {
        // Kept for the next start, and nothing tried to renew it.
        expect(fake.callsOf("set_app_jwt")).toEqual([]);
        expect(fake.callsOf("refresh_app_jwt_auth0")).toEqual([]);
        expect(fake.token).toBe(STORED_TOKEN);
        expect(auth.token).toBe(STORED_TOKEN);
      }
      view.unmount();
    },
  );

  it.each(refreshes.map((r) => [r.row, r] as const))(
    "the token renewal on a refresh that meets %s",
    async (_name, row) => {
      const fake = installed.fake;
      fake.token = EXPIRED_TOKEN;
      let lookupsMade = 0;
      const lookupFailure = lookups.find((r) => r.row === row.row)?.failure;
      fake.on("get_user_info_with_app_jwt", () => {
        lookupsMade += 1;
        // The start finds the user; the renewal's test of the token meets the same server.
        if (lookupsMade > 1 && lookupFailure) throw new CommandFailure(lookupFailure);
        return USER;
      });
      fake.on("refresh_app_jwt_auth0", () => {
        throw new CommandFailure(row.failure);
      });
      const view = render(
        <AuthProvider>
          <Capture />
          <Renewal />
        </AuthProvider>,
      );
      await until(() => fake.callsOf("refresh_app_jwt_auth0").length === 1);
      if (row.signsOut) {
        await until(() => auth.isTokenExpired);
        expect(fake.callsOf("set_app_jwt").map((c) => c.args)).toEqual([{ token: null }]);
        expect(fake.token).toBeNull();
      } else {
        // The refresh's failure is reported and the token tested; the user stays.
        await until(() => lookupsMade === 2);
        await settle();
        expect(auth.isTokenExpired).toBe(false);
        expect(auth.user).toEqual(USER);
        expect(fake.callsOf("set_app_jwt")).toEqual([]);
        expect(fake.token).toBe(EXPIRED_TOKEN);
      }
      view.unmount();
    },
  );

  it("decides by the cause, not by words that say otherwise", () => {
    const record = (message: string, cause: unknown) => ({ code: "X", message, details: null, cause });
    const renewal = { countTokenExpired: false };
    // A busy server whose page happens to say "unauthorized": it may pass.
    const busy = record("Server proxy error: Server error: Unauthorized upstream", { kind: "http_status", status: 503 });
    expect(isAuthenticationFailure(busy, renewal)).toBe(false);
    expect(isPassingFailure(busy)).toBe(true);
    // A refusal whose text names a connection: it asks for a new sign-in.
    const refused = record("Access denied: connection not allowed", { kind: "http_status", status: 403 });
    expect(isAuthenticationFailure(refused, renewal)).toBe(true);
    expect(isPassingFailure(refused)).toBe(false);
    // A network failure with no word of the lists.
    const tls = record("HTTP client error: Request failed: SSL certificate problem", { kind: "tls" });
    expect(isPassingFailure(tls)).toBe(true);
    expect(isAuthenticationFailure(tls, { countTokenExpired: true })).toBe(false);
    // A status that decides nothing, and a cause the page does not know: the words decide.
    const bad = record("Authentication failed: token rejected", { kind: "http_status", status: 400 });
    expect(isAuthenticationFailure(bad, renewal)).toBe(true);
    const unknown = record("Database error: locked", { kind: "carrier pigeon" });
    expect(requestCause(unknown)).toBeNull();
    expect(isAuthenticationFailure(unknown, renewal)).toBe(false);
    expect(isPassingFailure(unknown)).toBe(false);
  });
});
