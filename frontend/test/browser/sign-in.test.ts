// The stored-token check, the browser sign-in with its polling, and the token renewal of the
// built page in headless Chromium against the fake native side, on a paused clock.
import { describe, expect, it } from "vitest";
import { CommandFailure, FakeNative, serializableError } from "../support/fake-native";
import type { PageWatch } from "./support/host";
import { advance, makeToken, returningUser, settleReplies, T0, USER } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

const SIGN_IN_LINE = "Sign in with your preferred provider";

describe.runIf(PAGE_BUILD_PRESENT)("sign-in and token renewal", () => {
  const browser = browserSuite();
  let main: PageWatch;

  async function launch(fake: FakeNative) {
    ({ main } = await browser.start(fake, { pausedClock: true }));
    await settleReplies(main.page);
  }

  const signedInBadge = () => main.page.getByTestId("sidebar").getByText("Authenticated");
  const signInError = () => main.page.getByTestId("sign-in-error");
  const fail = (message: string, code = "AUTH_ERROR") => {
    throw new CommandFailure(serializableError(code, message));
  };

  describe("the stored-token check", () => {
    it("refreshes a token the server refuses and signs the user in without the sign-in page", async () => {
      const fake = returningUser();
      let lookups = 0;
      fake.on("get_user_info_with_app_jwt", () => {
        lookups += 1;
        return lookups === 1 ? fail("Authentication failed: token rejected") : USER;
      });
      const fresh = makeToken(T0 + 7_200_000);
      fake.on("refresh_app_jwt_auth0", () => {
        fake.token = fresh;
        return null;
      });
      await launch(fake);
      await signedInBadge().waitFor();
      const order = fake.calls
        .map((c) => c.cmd)
        .filter((cmd) => ["get_app_jwt", "get_user_info_with_app_jwt", "refresh_app_jwt_auth0", "set_app_jwt"].includes(cmd));
      expect(order.slice(0, 5)).toEqual([
        "get_app_jwt",
        "get_user_info_with_app_jwt",
        "refresh_app_jwt_auth0",
        "get_app_jwt",
        "get_user_info_with_app_jwt",
      ]);
      expect(await main.page.getByText(SIGN_IN_LINE).count()).toBe(0);
    });

    it("keeps the stored token after a 10 s lookup time-out and shows the sign-in page with the error", async () => {
      const fake = returningUser();
      const token = fake.token;
      fake.on("get_user_info_with_app_jwt", () => new Promise(() => {}));
      await launch(fake);
      await main.page.getByText("Authenticating...").waitFor();
      await advance(main.page, 9_000);
      expect(await main.page.getByText(SIGN_IN_LINE).count()).toBe(0);
      await advance(main.page, 1_000);
      await main.page.getByText(SIGN_IN_LINE).waitFor();
      expect(await signInError().textContent()).toBe("Token validation timeout");
      expect(fake.callsOf("set_app_jwt")).toEqual([]);
      expect(fake.token).toBe(token);
    });

    it("clears a token whose check fails in any other way", async () => {
      const fake = returningUser();
      fake.on("get_user_info_with_app_jwt", () => fail("Database error: user record unreadable", "DATABASE_ERROR"));
      await launch(fake);
      await main.page.getByText(SIGN_IN_LINE).waitFor();
      expect(await signInError().textContent()).toBe("Database error: user record unreadable");
      expect(fake.callsOf("set_app_jwt").map((c) => c.args)).toEqual([{}]);
      expect(fake.token).toBeNull();
    });
  });

  describe("the browser sign-in", () => {
    const signInUrl = "https://vantrel.eu.auth0.com/authorize?state=s1";

    async function signedOut() {
      const fake = returningUser({ token: null });
      fake.on("start_auth0_login_flow", () => [signInUrl, "poll-1"]);
      return fake;
    }

    it("sends the provider hint, opens the page in the browser and polls until the user is back", async () => {
      const fake = await signedOut();
      let checks = 0;
      const token = makeToken(T0 + 3_600_000);
      fake.on("check_auth_status_and_exchange_token", () => {
        checks += 1;
        if (checks < 3) return null;
        fake.token = token;
        return USER;
      });
      await launch(fake);
      await main.page.getByRole("button", { name: "GitHub" }).click();
      await main.page.getByText("Authenticating...").waitFor();
      expect(fake.callsOf("start_auth0_login_flow").map((c) => c.args)).toEqual([{ providerHint: "github" }]);
      expect(fake.opened).toEqual([signInUrl]);
      // The first check goes out right after the page shows it is waiting; its call is on its way.
      await expect
        .poll(() => fake.callsOf("check_auth_status_and_exchange_token").map((c) => c.args))
        .toEqual([{ pollingId: "poll-1" }]);
      await advance(main.page, 4_000, 2_000);
      await signedInBadge().waitFor();
      expect(checks).toBe(3);
    });

    it("polls every 2 s, every 3 s after 30 checks, and gives up after 150 s", async () => {
      const fake = await signedOut();
      fake.reply("check_auth_status_and_exchange_token", null);
      await launch(fake);
      await main.page.getByRole("button", { name: "Google" }).click();
      const count = () => fake.callsOf("check_auth_status_and_exchange_token").length;
      await expect.poll(count).toBe(1);
      for (let n = 2; n <= 30; n += 1) {
        await main.page.clock.runFor(2_000);
        await expect.poll(count).toBe(n);
      }
      await main.page.clock.runFor(1_999);
      await settleReplies(main.page);
      expect(count()).toBe(30);
      await main.page.clock.runFor(1);
      await expect.poll(count).toBe(31);
      await main.page.clock.runFor(2_999);
      await settleReplies(main.page);
      expect(count()).toBe(31);
      await main.page.clock.runFor(1);
      await expect.poll(count).toBe(32);
      // 63 s so far; the checks go on every 3 s up to the limit.
      for (let n = 33; n <= 60; n += 1) {
        await main.page.clock.runFor(3_000);
        await expect.poll(count).toBe(n);
      }
      expect(await main.page.getByText(SIGN_IN_LINE).count()).toBe(0);
      await main.page.clock.runFor(3_000);
      await main.page.getByText(SIGN_IN_LINE).waitFor();
      expect(await signInError().textContent()).toBe("Authentication timed out. Please close the browser tab and try again.");
      expect(count()).toBe(60);
    });

    it("opens no sign-in address that is not a web page", async () => {
      const fake = await signedOut();
      fake.on("start_auth0_login_flow", () => ["file:///etc/passwd", "poll-1"]);
      await launch(fake);
      await main.page.getByRole("button", { name: "Apple" }).click();
      await signInError().waitFor();
      expect(fake.opened).toEqual([]);
      expect(fake.callsOf("check_auth_status_and_exchange_token")).toEqual([]);
      expect(await signInError().textContent()).toContain("not a web address");
    });
  });

  describe("the token renewal", () => {
    it("renews a token with 10 minutes left between 270 and 330 s", async () => {
      const fake = returningUser({ token: makeToken(T0 + 600_000) });
      fake.reply("refresh_app_jwt_auth0", null);
      await launch(fake);
      await signedInBadge().waitFor();
      await advance(main.page, 269_000, 10_000);
      expect(fake.callsOf("refresh_app_jwt_auth0")).toEqual([]);
      await advance(main.page, 61_000, 1_000);
      expect(fake.callsOf("refresh_app_jwt_auth0")).toHaveLength(1);
      expect(await signedInBadge().count()).toBe(1);
    });

    it("sends the user to the sign-in page when the refresh is refused", async () => {
      const fake = returningUser({ token: makeToken(T0 + 600_000) });
      fake.on("refresh_app_jwt_auth0", () => fail("Refresh token invalid or expired"));
      await launch(fake);
      await signedInBadge().waitFor();
      await advance(main.page, 330_000, 30_000);
      await main.page.getByText(SIGN_IN_LINE).waitFor();
      expect(fake.callsOf("set_app_jwt").map((c) => c.args)).toEqual([{ token: null }]);
      expect(fake.token).toBeNull();
      // The timer has stopped: no more renewals.
      await advance(main.page, 3_600_000, 600_000);
      expect(fake.callsOf("refresh_app_jwt_auth0")).toHaveLength(1);
    });
  });

  it("checks consent against the stored region, else the selected server's", async () => {
    const fake = returningUser({ server: "https://api-us.vantrel.com" });
    await launch(fake);
    await signedInBadge().waitFor();
    await expect.poll(() => fake.callsOf("verify_consent_command").map((c) => c.args)).toEqual([{ region: "us" }]);
  });
});
