// The Account screen in headless Chromium against the fake native side on a paused clock: the
// billing refresh, the usage bar, the checkout in the browser with its status poll, the custom
// amount, the billing portal and the billing failures' own texts.
import { describe, expect, it } from "vitest";
import { serializableError, type FakeNative } from "../support/fake-native";
import type { PageWatch } from "./support/host";
import { advance, returningUser, settleReplies } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

const BILLING_COMMANDS = [
  "get_billing_dashboard_data_command",
  "get_payment_methods_command",
  "get_credit_purchase_fee_tiers_command",
  "get_credit_history_command",
  "get_detailed_usage_with_summary_command",
];

function dashboard(extra: Record<string, unknown> = {}) {
  return {
    creditBalanceUsd: 12.3,
    freeCreditBalanceUsd: 0.1234,
    freeCreditsExpiresAt: "2026-02-28T12:00:00Z",
    currentUsage: 1,
    usageLimitUsd: 50,
    servicesBlocked: false,
    isBillingInfoRequired: false,
    ...extra,
  };
}

function billingFake(options: { usage?: number; hasDefault?: boolean } = {}): FakeNative {
  const fake = returningUser({ state: { version: 4, activeView: "account", preferences: {} } });
  fake.reply("get_billing_dashboard_data_command", dashboard());
  fake.reply("get_payment_methods_command", { hasDefault: options.hasDefault ?? true, methods: [] });
  fake.reply("get_credit_purchase_fee_tiers_command", { tiers: [] });
  fake.reply("get_credit_history_command", {
    entries: Array.from({ length: 8 }, (_, i) => ({
      id: `h${i}`,
      description: `Entry ${i}`,
      // The server's timestamps; the last one is no date at all.
      date: i === 5 ? "yesterday" : `2026-${i === 0 ? "12-01" : `01-${String(10 - i).padStart(2, "0")}`}T10:00:00Z`,
      price: -0.00004 * (i + 1),
      balanceAfter: 12.3,
    })),
    totalCount: 8,
  });
  fake.reply("get_detailed_usage_with_summary_command", { summary: { totalCost: options.usage ?? 45 } });
  return fake;
}

describe.runIf(PAGE_BUILD_PRESENT)("account screen", () => {
  const browser = browserSuite();
  let main: PageWatch;

  async function launch(fake: FakeNative) {
    ({ main } = await browser.start(fake, { pausedClock: true }));
    await main.page.getByRole("heading", { name: "Account" }).waitFor();
    await expect.poll(() => fake.callsOf("get_billing_dashboard_data_command").length).toBe(1);
    await settleReplies(main.page);
  }

  const billingCalls = (fake: FakeNative) => fake.calls.filter((c) => BILLING_COMMANDS.includes(c.cmd)).map((c) => [c.cmd, c.args]);
  const bar = () => main.page.getByRole("progressbar", { name: "Usage this period" });
  const barFill = () => bar().locator("div");

  it("refreshes with five calls for the month so far in UTC and colours the usage bar", async () => {
    const fake = billingFake();
    await launch(fake);
    expect(billingCalls(fake)).toEqual([
      ["get_billing_dashboard_data_command", {}],
      ["get_payment_methods_command", {}],
      ["get_credit_purchase_fee_tiers_command", {}],
      ["get_credit_history_command", { limit: 20, offset: 0, search: null }],
      ["get_detailed_usage_with_summary_command", { startDate: "2026-01-01T00:00:00.000Z", endDate: "2026-01-15T09:00:00.001Z" }],
    ]);
    expect(await main.page.getByTestId("account-email").textContent()).toBe("ada@example.com");
    expect(await main.page.getByTestId("credit-balance").textContent()).toBe("$12.30");
    expect(await main.page.getByTestId("free-credits").textContent()).toBe("$0.1234");
    await main.page.getByText("Expires Feb 28, 2026").waitFor();
    expect(await main.page.getByTestId("period-usage").textContent()).toBe("$45.00");
    await main.page.getByText("Limit $50.00").waitFor();
    await main.page.getByText("Payment method on file").waitFor();
    expect(await barFill().getAttribute("data-colour")).toBe("red");
    expect(await barFill().getAttribute("style")).toContain("width: 90%");
    const activity = main.page.getByRole("list", { name: "Recent activity" }).locator("li");
    expect(await activity.count()).toBe(6);
    expect(await activity.first().textContent()).toBe("Entry 0Dec 1, 2026$0.0000Bal $12.30");
    // The dates read as the free credits' expiry does; a text that is no date stays as it is.
    expect(await activity.getByTestId("activity-date").allTextContents()).toEqual([
      "Dec 1, 2026",
      "Jan 9, 2026",
      "Jan 8, 2026",
      "Jan 7, 2026",
      "Jan 6, 2026",
      "yesterday",
    ]);

    fake.reply("get_detailed_usage_with_summary_command", { summary: { totalCost: 30 } });
    await main.page.getByRole("button", { name: "Refresh billing" }).click();
    await expect.poll(() => barFill().getAttribute("data-colour")).toBe("amber");
    expect(await barFill().getAttribute("style")).toContain("width: 60%");
    // A usage answer without a total falls back to the dashboard's usage.
    fake.reply("get_detailed_usage_with_summary_command", { summary: {} });
    await main.page.getByRole("button", { name: "Refresh billing" }).click();
    await expect.poll(() => main.page.getByTestId("period-usage").textContent()).toBe("$1.00");
    expect(await barFill().getAttribute("data-colour")).toBe("green");
    expect(billingCalls(fake)).toHaveLength(15);
  });

  it("opens the checkout for $25 and polls every 3 s until it is paid", async () => {
    const fake = billingFake();
    fake.reply("create_credit_purchase_checkout_session_command", { url: "https://checkout.example.test/c/cs_1", sessionId: "cs_1" });
    const answers = [
      { status: "open", paymentStatus: "unpaid" },
      { status: "open", paymentStatus: "Processing" },
      { status: "complete", paymentStatus: "PAID" },
    ];
    fake.on("get_checkout_session_status_command", () => answers.shift() ?? { status: "complete", paymentStatus: "paid" });
    await launch(fake);
    await main.page.getByRole("button", { name: "Add $25" }).click();
    await expect.poll(() => fake.opened).toEqual(["https://checkout.example.test/c/cs_1"]);
    expect(fake.callsOf("create_credit_purchase_checkout_session_command").map((c) => c.args)).toEqual([{ amount: 25 }]);
    const polls = () => fake.callsOf("get_checkout_session_status_command");
    await advance(main.page, 2_999, 1_000);
    expect(polls()).toEqual([]);
    await advance(main.page, 1);
    expect(polls().map((c) => c.args)).toEqual([{ sessionId: "cs_1" }]);
    expect(fake.callsOf("get_billing_dashboard_data_command")).toHaveLength(1);
    await advance(main.page, 3_000);
    await expect.poll(() => fake.callsOf("get_billing_dashboard_data_command").length).toBe(2);
    await advance(main.page, 3_000);
    await expect.poll(() => fake.callsOf("get_billing_dashboard_data_command").length).toBe(3);
    await advance(main.page, 9_000);
    expect(polls()).toHaveLength(3);
    // The paid checkout cleared the refresh-on-focus mark.
    await main.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settleReplies(main.page);
    expect(fake.callsOf("get_billing_dashboard_data_command")).toHaveLength(3);
  });

  it("stops polling an expired checkout and refreshes once on focus after the portal", async () => {
    const fake = billingFake();
    fake.reply("create_credit_purchase_checkout_session_command", { url: "https://checkout.example.test/c/cs_2", sessionId: "cs_2" });
    fake.reply("get_checkout_session_status_command", { status: "EXPIRED", paymentStatus: "unpaid" });
    fake.reply("create_billing_portal_session_command", { url: "https://billing.example.test/portal" });
    await launch(fake);
    await main.page.getByRole("button", { name: "Add $10" }).click();
    await advance(main.page, 9_000);
    expect(fake.callsOf("get_checkout_session_status_command")).toHaveLength(1);

    await main.page.getByRole("button", { name: "Manage billing" }).first().click();
    await expect.poll(() => fake.opened.at(-1)).toBe("https://billing.example.test/portal");
    const dashboards = fake.callsOf("get_billing_dashboard_data_command").length;
    await main.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => fake.callsOf("get_billing_dashboard_data_command").length).toBe(dashboards + 1);
    await main.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settleReplies(main.page);
    expect(fake.callsOf("get_billing_dashboard_data_command")).toHaveLength(dashboards + 1);
  });

  /** The user's pointer at the button's centre: it clicks whether the button is enabled or not. */
  async function clickAt(label: string) {
    const box = await main.page.getByRole("button", { name: label, exact: true }).first().boundingBox();
    expect(box).not.toBeNull();
    await main.page.mouse.click(box!.x + box!.width / 2, box!.y + box!.height / 2);
  }

  /** The user going to the browser's page and back: the window loses and regains the focus. */
  async function backFromBrowser() {
    await main.page.evaluate(() => {
      window.dispatchEvent(new Event("blur"));
      window.dispatchEvent(new Event("focus"));
    });
  }

  // Once a page has been handed to the browser the flow stays busy until the user is back from it
  // or 5 s have passed: a second click or Enter, however it is spaced, opens nothing and asks the
  // server nothing; after that the button opens a page again.
  it.each([
    ["Manage billing", "create_billing_portal_session_command", "https://billing.example.test/portal"],
    ["Add $10", "create_credit_purchase_checkout_session_command", "https://checkout.example.test/c/cs_4"],
  ])("opens one page for two clicks 0.6 s apart and for Enter twice on %s", async (label, command, url) => {
    const fake = billingFake();
    fake.reply("create_billing_portal_session_command", { url });
    fake.reply("create_credit_purchase_checkout_session_command", { url, sessionId: "cs_4" });
    fake.reply("get_checkout_session_status_command", { status: "open", paymentStatus: "unpaid" });
    await launch(fake);
    const { page } = main;
    const button = page.getByRole("button", { name: label, exact: true }).first();
    const opened = (count: number) => expect.poll(() => fake.opened).toEqual(Array.from({ length: count }, () => url));

    await clickAt(label);
    await opened(1);
    await advance(page, 600, 100);
    await clickAt(label);
    await settleReplies(page);
    expect(await button.isDisabled()).toBe(true);
    // Focus that comes back without having left (the page's own dialogs, a notice) ends nothing.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settleReplies(page);
    expect(await button.isDisabled()).toBe(true);
    await backFromBrowser();
    await expect.poll(() => button.isEnabled()).toBe(true);
    expect(fake.callsOf(command)).toHaveLength(1);
    await opened(1);

    await button.focus();
    await page.keyboard.press("Enter");
    await opened(2);
    await advance(page, 600, 100);
    await page.keyboard.press("Enter");
    await settleReplies(page);
    // Without the user's return the buttons are free again 5 s after the page was handed over.
    await advance(page, 4_399, 100);
    expect(await button.isDisabled()).toBe(true);
    await advance(page, 1);
    await expect.poll(() => button.isEnabled()).toBe(true);
    await opened(2);
    expect(fake.callsOf(command)).toHaveLength(2);

    await clickAt(label);
    await opened(3);
  });

  it("buys from the amount dialog once however often Enter is pressed", async () => {
    const fake = billingFake();
    fake.reply("create_credit_purchase_checkout_session_command", { url: "https://checkout.example.test/c/cs_5", sessionId: "cs_5" });
    fake.reply("get_checkout_session_status_command", { status: "open", paymentStatus: "unpaid" });
    await launch(fake);
    const { page } = main;
    await page.getByRole("button", { name: "Custom..." }).click();
    const amount = page.getByLabel("Amount (USD)");
    await expect.poll(() => amount.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("12");
    expect(await amount.inputValue()).toBe("12");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await expect.poll(() => fake.opened).toEqual(["https://checkout.example.test/c/cs_5"]);
    await advance(page, 600, 100);
    await page.keyboard.press("Enter");
    await settleReplies(page);
    expect(fake.callsOf("create_credit_purchase_checkout_session_command").map((c) => c.args)).toEqual([{ amount: 12 }]);
    expect(await page.getByRole("button", { name: "Custom..." }).isDisabled()).toBe(true);
    await backFromBrowser();
    await expect.poll(() => page.getByRole("button", { name: "Custom..." }).isEnabled()).toBe(true);
    expect(fake.opened).toEqual(["https://checkout.example.test/c/cs_5"]);
  });

  it("refuses a custom amount that is not a number of at least $1 and buys 12.5", async () => {
    const fake = billingFake();
    fake.reply("create_credit_purchase_checkout_session_command", { url: "https://checkout.example.test/c/cs_3", sessionId: "cs_3" });
    fake.reply("get_checkout_session_status_command", { status: "open", paymentStatus: "unpaid" });
    await launch(fake);
    const amount = main.page.getByLabel("Amount (USD)");
    // Backspace takes the selected start value away and leaves the field empty.
    for (const typed of ["Backspace", "0", "0.5"]) {
      await main.page.getByRole("button", { name: "Custom..." }).click();
      await main.page.getByRole("dialog", { name: "Purchase Credits" }).getByText("Enter the amount in USD to add to your credit balance.").waitFor();
      expect(await amount.inputValue()).toBe("25");
      // The start value is selected in the focused field: what the user types replaces it.
      expect(await amount.evaluate((el) => el === document.activeElement)).toBe(true);
      if (typed === "Backspace") await main.page.keyboard.press(typed);
      else await main.page.keyboard.type(typed);
      expect(await amount.inputValue()).toBe(typed === "Backspace" ? "" : typed);
      await main.page.getByRole("button", { name: "Purchase" }).click();
      await main.page.getByTestId("account-status").getByText("Invalid credit amount.").waitFor();
      expect(await main.page.getByRole("dialog").count()).toBe(0);
      await advance(main.page, 1_800, 900);
      expect(await main.page.getByTestId("account-status").count()).toBe(0);
    }
    expect(fake.callsOf("create_credit_purchase_checkout_session_command")).toEqual([]);

    await main.page.getByRole("button", { name: "Custom..." }).click();
    await amount.fill("12.5");
    await amount.press("Enter");
    await expect.poll(() => fake.callsOf("create_credit_purchase_checkout_session_command").map((c) => c.args)).toEqual([{ amount: 12.5 }]);
  });

  it("shows each billing failure's own text and opens no address that is not a web page", async () => {
    const fake = billingFake();
    fake.fail("create_credit_purchase_checkout_session_command", "Minimum purchase amount is $1.00", "VALIDATION_ERROR");
    fake.reply("create_billing_portal_session_command", { url: "file:///etc/passwd" });
    await launch(fake);
    await main.page.getByRole("button", { name: "Add $50" }).click();
    await main.page.getByTestId("billing-error").getByText("Billing error: Minimum purchase amount is $1.00").waitFor();

    await main.page.getByRole("button", { name: "Manage billing" }).first().click();
    await main.page.getByTestId("billing-error").getByText("Billing error: Refused to open a link that is not a web address").waitFor();
    expect(fake.opened).toEqual([]);

    fake.fail("get_payment_methods_command", "Network error: billing server unreachable", "NETWORK_ERROR");
    await main.page.getByRole("button", { name: "Refresh billing" }).click();
    await main.page.getByTestId("billing-error").getByText("Billing error: Network error: billing server unreachable").waitFor();
    // The data already shown stays.
    expect(await main.page.getByTestId("credit-balance").textContent()).toBe("$12.30");

    fake.on("get_billing_dashboard_data_command", () => {
      throw serializableError("INTERNAL_ERROR", "   ");
    });
    await main.page.getByRole("button", { name: "Refresh billing" }).click();
    await main.page.getByTestId("billing-error").getByText("Billing error: Billing request failed.").waitFor();
  });

  it("asks for billing setup before purchases without a payment method", async () => {
    const fake = billingFake({ hasDefault: false });
    fake.reply("create_billing_portal_session_command", { url: "https://billing.example.test/portal" });
    await launch(fake);
    await main.page.getByText("before purchasing credits.").waitFor();
    expect(await main.page.getByRole("button", { name: "Add $25" }).isDisabled()).toBe(true);
    expect(await main.page.getByRole("button", { name: "Custom..." }).isDisabled()).toBe(true);
    await main.page.getByRole("button", { name: "Add payment method" }).click();
    await expect.poll(() => fake.opened).toEqual(["https://billing.example.test/portal"]);
  });
});
