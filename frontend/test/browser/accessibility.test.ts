// axe-core's rules on every screen and state of the built page in headless Chromium, against the
// fake native side: the start gate (loading, onboarding, region, a failed server step, sign-in
// with and without an error), the four views with and without a history, at the sidebar's width
// and at a narrow one, the dialogs, the shortcut help, the open server settings and the notices.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandFailure, FakeNative, serializableError } from "../support/fake-native";
import { axeFindings, unaccepted, type AcceptedFinding } from "./support/axe";
import type { PageWatch } from "./support/host";
import { held, returningUser, seededHistory, settleReplies } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

/** Findings the page's given names cause, with their reasons. */
const ACCEPTED: readonly AcceptedFinding[] = [
  {
    rule: "label-content-name-mismatch",
    element: 'aria-label="Go to Studio"',
    reason: "the sidebar's product button is named \"Go to Studio\" while it shows the product's initial, name and line",
  },
  {
    rule: "label-content-name-mismatch",
    element: 'aria-label="Add payment method"',
    reason: "the payment badge's button is named \"Add payment method\" while it shows \"No payment method\"",
  },
];

describe.runIf(PAGE_BUILD_PRESENT)("accessibility rules", () => {
  // Studio's player asks for the selected recording's file.
  const browser = browserSuite({ expectedOutside: assetRequest });
  let main: PageWatch;

  /** Runs the rules on what the page shows; the state's name tells a failure apart. */
  async function expectAccessible(page: Page, state: string, within?: string) {
    await settleReplies(page);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    // Colours are read as drawn: a transition still under way (a view's button just made current)
    // shows a mix of its two colours, so the rules run once every transition has ended (transitions
    // end; a spinner's animation would not).
    await page.evaluate(async () => {
      const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition);
      await Promise.allSettled(transitions.map((a) => a.finished));
    });
    const findings = unaccepted(await axeFindings(page, within), ACCEPTED);
    expect.soft(findings.map((f) => `${f.rule} at ${f.target} ${f.html}: ${f.summary.replace(/\s+/g, " ")}`), state).toEqual([]);
  }

  it("gate: loading, onboarding, region, notices, sign-in", async () => {
    const fake = new FakeNative();
    const onboarding = held<boolean>();
    fake.on("is_onboarding_completed_command", () => onboarding.promise);
    ({ main } = await browser.start(fake));
    const { page } = main;
    await page.getByText("Initializing Vantrel...").waitFor();
    await expectAccessible(page, "loading");
    onboarding.release(false);
    await page.getByRole("heading", { name: "Welcome to Vantrel" }).waitFor();
    await expectAccessible(page, "onboarding, step one");
    await page.getByRole("button", { name: "Continue to Login" }).click();
    await page.getByRole("heading", { name: "Background Operation & System Tray" }).waitFor();
    await expectAccessible(page, "onboarding, step two");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByRole("heading", { name: "Choose Your Server Region" }).waitFor();
    await page.locator("[data-notification-id]").filter({ hasText: "Setup Complete" }).waitFor();
    await expectAccessible(page, "region chooser with a notice");
    await page.getByRole("combobox", { name: "Server region" }).click();
    await page.getByRole("option", { name: "EU" }).waitFor();
    await expectAccessible(page, "region chooser, list open", '[role="listbox"]');
    await page.getByRole("option", { name: "EU" }).click();
    fake.fail("start_auth0_login_flow", "The sign-in service is unreachable.");
    await page.getByRole("button", { name: "Continue", exact: true }).click();
    await page.getByText("Sign in with your preferred provider").waitFor();
    await expectAccessible(page, "sign-in");
    await page.getByRole("button", { name: "Google" }).click();
    await page.getByTestId("sign-in-error").waitFor();
    await expectAccessible(page, "sign-in with an error");
  });

  it("gate: a failed server step with its Retry", async () => {
    const fake = new FakeNative();
    fake.settings.set("onboarding_completed", "true");
    fake.settings.set("selected_server_url", "https://api-eu.vantrel.com");
    fake.on("set_selected_server_url_command", () => {
      throw new CommandFailure(serializableError("CONFIGURATION_ERROR", "Configuration error: clients not rebuilt"));
    });
    ({ main } = await browser.start(fake));
    await main.page.getByTestId("gate-failure").waitFor();
    await expectAccessible(main.page, "gate failure");
  });

  /** A signed-in user whose stored state holds `count` recordings and transcripts. */
  function shellFake(count: number, options: { hasDefault?: boolean } = {}) {
    const { voiceItems, recordings } = seededHistory(count);
    const fake = returningUser({
      state: {
        version: 4,
        activeView: "studio",
        preferences: {},
        recordings,
        selectedPath: recordings[0]?.path ?? null,
        voiceItems,
        selectedVoiceId: voiceItems[0]?.id ?? null,
        voicePreferences: null,
      },
    });
    fake.reply("get_billing_dashboard_data_command", {
      creditBalanceUsd: 12.3,
      freeCreditBalanceUsd: 0.5,
      freeCreditsExpiresAt: "2026-02-28T12:00:00Z",
      currentUsage: 1,
      usageLimitUsd: 50,
      servicesBlocked: count > 0,
      isBillingInfoRequired: false,
    });
    fake.reply("get_payment_methods_command", { hasDefault: options.hasDefault ?? true, methods: [] });
    fake.reply("get_credit_purchase_fee_tiers_command", { tiers: [] });
    fake.reply("get_credit_history_command", {
      entries: Array.from({ length: Math.min(count, 8) }, (_, i) => ({
        id: `h${i}`,
        description: `Entry ${i}`,
        date: "2026-01-10T10:00:00Z",
        price: -0.25,
        balanceAfter: 12.3,
      })),
    });
    fake.reply("get_detailed_usage_with_summary_command", { summary: { totalCost: 30 } });
    // The shortcut service refuses, so Settings shows its help and the header "Fix Shortcuts".
    fake.fail("configure_native_shortcuts_command", "HotKey already registered: Command+Shift+R");
    return fake;
  }

  async function openView(page: Page, label: string, title: string) {
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: label }).click();
    await page.locator("header").getByRole("heading", { name: title, level: 1 }).waitFor();
  }

  /** The four views one after the other, with the states each offers. */
  async function walkViews(page: Page, history: string) {
    await openView(page, "Studio", "Studio");
    await page.locator('[data-view="studio"]').waitFor();
    await expectAccessible(page, `Studio, ${history}`);
    await openView(page, "Voice", "Voice");
    await page.locator('[data-view="voice"]').waitFor();
    await expectAccessible(page, `Voice, ${history}`);
    await openView(page, "Account", "Account");
    await page.getByTestId("credit-balance").getByText("$12.30").waitFor();
    await expectAccessible(page, `Account, ${history}`);
    await openView(page, "Settings", "Settings");
    await page.getByRole("button", { name: "Dismiss Help" }).waitFor();
    await expectAccessible(page, `Settings with the shortcut help, ${history}`);
  }

  it.each([
    ["without a history", 0, 1200],
    ["with a history", 40, 1200],
    ["with a history in a narrow window", 40, 800],
  ])("the four views %s", async (history, count, width) => {
    const fake = shellFake(count);
    ({ main } = await browser.start(fake, { width }));
    await walkViews(main.page, history);
  });

  it("the dialogs, the server settings and billing without a payment method", async () => {
    const fake = shellFake(40);
    ({ main } = await browser.start(fake));
    const { page } = main;
    const dialog = (name: string) => page.getByRole("dialog", { name });

    await page.locator('[data-view="studio"]').waitFor();
    await page.getByRole("button", { name: "Clear all recordings" }).click();
    await dialog("Clear Recording History").waitFor();
    await expectAccessible(page, "Clear Recording History", '[role="dialog"]');
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await openView(page, "Voice", "Voice");
    await page.getByRole("button", { name: "Clear voice history" }).click();
    await dialog("Clear Voice History").waitFor();
    await expectAccessible(page, "Clear Voice History", '[role="dialog"]');
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await openView(page, "Account", "Account");
    await page.getByTestId("credit-balance").getByText("$12.30").waitFor();
    await page.getByRole("button", { name: "Custom..." }).click();
    await dialog("Purchase Credits").waitFor();
    await expectAccessible(page, "Purchase Credits", '[role="dialog"]');
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await openView(page, "Settings", "Settings");
    await page.getByRole("button", { name: /Server Connection/ }).click();
    await page.getByRole("button", { name: "Refresh Regions" }).click();
    await page.getByRole("combobox", { name: "Quick region switch" }).waitFor();
    await expectAccessible(page, "Settings with the server connection open");
    await page.getByRole("combobox", { name: "Video quality mode" }).click();
    await page.getByRole("listbox").waitFor();
    await expectAccessible(page, "Settings, quality list open", '[role="listbox"]');
    await page.keyboard.press("Escape");

    fake.reply("get_payment_methods_command", { hasDefault: false, methods: [] });
    await openView(page, "Account", "Account");
    await page.getByText("before purchasing credits.").waitFor();
    await expectAccessible(page, "Account without a payment method");
  });

  // A dialog opened from the keyboard gives the focus back to the control that opened it when it
  // closes; when that control can no longer take it (the list it cleared is empty, a purchase is
  // on its way), the focus goes to the view's main area, never to the page's start.
  it("dialogs give the focus back when they close", async () => {
    const fake = shellFake(40);
    fake.reply("create_credit_purchase_checkout_session_command", { url: "https://checkout.example.test/c/cs_1", sessionId: "cs_1" });
    fake.reply("get_checkout_session_status_command", { status: "open", paymentStatus: "unpaid" });
    ({ main } = await browser.start(fake));
    const { page } = main;
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        return active?.getAttribute("aria-label") ?? active?.textContent?.trim() ?? null;
      });
    const focusedTag = () => page.evaluate(() => document.activeElement?.tagName ?? null);

    const cases = [
      { view: "Studio", opener: "Clear all recordings", dialog: "Clear Recording History", confirm: "Clear History" },
      { view: "Voice", opener: "Clear voice history", dialog: "Clear Voice History", confirm: "Clear History" },
      { view: "Account", opener: "Custom...", dialog: "Purchase Credits", confirm: "Purchase" },
    ];
    for (const { view, opener, dialog, confirm } of cases) {
      await openView(page, view, view);
      const button = page.getByRole("button", { name: opener, exact: true });
      await expect.poll(() => button.isEnabled(), { message: opener }).toBe(true);
      await button.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: dialog }).waitFor();
      await page.keyboard.press("Escape");
      await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
      await expect.poll(focused, { message: `${dialog}, Escape` }).toBe(opener);

      await page.keyboard.press("Enter");
      await page.getByRole("dialog", { name: dialog }).getByRole("button", { name: confirm }).click();
      await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
      await expect.poll(() => button.isDisabled(), { message: opener }).toBe(true);
      await expect.poll(focusedTag, { message: `${dialog}, ${confirm}` }).toBe("MAIN");
    }
  });
});
