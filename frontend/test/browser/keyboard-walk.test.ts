// The page with the keyboard alone, in headless Chromium against the fake native side: the
// onboarding, the region choice and the sign-in page, then the four views of the shell, each
// walked with Tab to its last control and with Shift+Tab back to its first. Every control is
// reached in order and shows its focus ring; the shortcut capture fields are passed through like
// any other control.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../support/fake-native";
import type { PageWatch } from "./support/host";
import { EU, returningUser, settleReplies, STORED_VOICE_PREFERENCES, T0 } from "./support/flows";
import { expectedStops, walkControls, withoutRing, type Walk } from "./support/keyboard-walk";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

const RECORDING = "/home/ada/.local/share/com.vantrel.desktop/videos/screen-recordings/standup.webm";

function shellState() {
  return {
    version: 4,
    activeView: "studio",
    preferences: { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" },
    recordings: [
      {
        path: RECORDING,
        durationMs: 65_000,
        frameRate: 5,
        fileSizeBytes: 1_536,
        createdAt: T0 - 90_000,
        attempts: [{ id: "a1", createdAt: T0 - 60_000, prompt: "Summarise the call", status: "done", result: { analysis: "A", model: "m" } }],
      },
    ],
    selectedPath: RECORDING,
    voiceItems: [{ id: "300-c", createdAt: T0 - 90_000, durationMs: 4_000, text: "Newest note", languageCode: "en", pasted: true }],
    selectedVoiceId: "300-c",
    voicePreferences: STORED_VOICE_PREFERENCES,
  };
}

describe.runIf(PAGE_BUILD_PRESENT)("keyboard only", () => {
  // The selected recording's video is asked for through the asset protocol.
  const browser = browserSuite({ expectedOutside: assetRequest });
  let main: PageWatch;

  /** Walks the page from the focus it has, and checks the walk; the walk for further steps. */
  async function walk(page: Page, screen: string): Promise<Walk> {
    await settleReplies(page);
    const done = await walkControls(page);
    const from = done.controls.length - 1 - done.forward.length;
    const expected = expectedStops(done, from);
    expect(done.controls.length, `${screen}: no control`).toBeGreaterThan(0);
    expect(done.forward.map((stop) => stop.name), `${screen}: Tab`).toEqual(expected.forward);
    expect(done.backward.map((stop) => stop.name), `${screen}: Shift+Tab`).toEqual(expected.backward);
    expect(withoutRing(done), `${screen}: no visible focus ring`).toEqual([]);
    return done;
  }

  /** Tabs from the first control to the one named `name` (the walk's controls), which then has the focus. */
  async function tabTo(page: Page, done: Walk, name: RegExp): Promise<void> {
    const index = done.controls.findIndex((control) => name.test(control));
    expect(index, `${name}`).toBeGreaterThanOrEqual(0);
    for (let i = 0; i < index; i += 1) await page.keyboard.press("Tab");
  }

  it("walks the onboarding, the region choice and the sign-in page, going on with Enter", async () => {
    const fake = new FakeNative();
    fake.reply("is_onboarding_completed_command", false);
    ({ main } = await browser.start(fake));
    const { page } = main;

    await page.getByRole("heading", { name: "Welcome to Vantrel" }).waitFor();
    await walk(page, "welcome");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Background Operation & System Tray" }).waitFor();
    let done = await walk(page, "tray");
    await tabTo(page, done, /Continue"$/);
    await page.keyboard.press("Enter");

    await page.getByRole("heading", { name: "Choose Your Server Region" }).waitFor();
    await page.locator("[data-notification-id]").filter({ hasText: "Setup Complete" }).waitFor();
    done = await walk(page, "region");
    // The region is chosen with the keys too; Continue is then enabled and reached.
    await tabTo(page, done, /Server region/);
    await page.keyboard.press("Enter");
    await page.getByRole("option", { name: "EU" }).waitFor();
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent ?? "")).toContain("EU");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("button", { name: "Continue", exact: true }).isEnabled()).toBe(true);
    done = await walk(page, "region chosen");
    await tabTo(page, done, /Continue"$/);
    await page.keyboard.press("Enter");

    await page.getByText("Sign in with your preferred provider").waitFor();
    expect(fake.callsOf("set_selected_server_url_command").map((c) => c.args)).toEqual([{ url: EU }]);
    await walk(page, "sign-in");
  });

  it("walks Studio, Voice, Account and Settings, moving between them with Enter on the navigation", async () => {
    const fake = returningUser({ state: shellState() });
    fake.reply("get_billing_dashboard_data_command", { creditBalanceUsd: 12.3, isBillingInfoRequired: false });
    fake.reply("get_payment_methods_command", { hasDefault: true, methods: [] });
    fake.reply("get_credit_purchase_fee_tiers_command", { tiers: [] });
    fake.reply("get_credit_history_command", { entries: [], totalCount: 0 });
    fake.reply("get_detailed_usage_with_summary_command", { summary: { totalCost: 1 } });
    ({ main } = await browser.start(fake, { pausedClock: true }));
    const { page } = main;
    const nav = (label: string) => new RegExp(`^button "${label}`);

    await page.getByRole("heading", { name: "Selected Recording" }).waitFor();
    let done = await walk(page, "Studio");
    for (const [view, ready] of [
      ["Voice", () => page.getByTestId("voice-entry").waitFor()],
      ["Account", () => page.getByTestId("credit-balance").getByText("$12.30").waitFor()],
      ["Settings", () => page.getByTestId("shortcut-voice").getByText("Ready").waitFor()],
    ] as const) {
      await tabTo(page, done, nav(view));
      await page.keyboard.press("Enter");
      await page.locator(`[data-view="${view.toLowerCase()}"]`).waitFor();
      await ready();
      done = await walk(page, view);
    }

    // Passing through the two capture fields stored nothing and left them registered.
    expect(fake.callsOf("configure_native_shortcuts_command").at(-1)?.args).toEqual({
      videoShortcut: "Command+Shift+R",
      voiceShortcut: "Command+Shift+D",
      requestAccessibilityPermission: false,
    });
    await page.getByTestId("shortcut-voice").getByText("Ready").waitFor();
    expect(await page.getByRole("alert").count()).toBe(0);

    // The server connection card, opened with Enter, adds its controls at the end.
    await tabTo(page, done, /Server Connection/);
    await page.keyboard.press("Enter");
    await page.getByLabel("Server URL").waitFor();
    await walk(page, "Settings with the server connection");
  });
});
