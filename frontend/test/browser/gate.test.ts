// The start gate, the sign-in and the shell of the built page in headless Chromium, against the
// fake native side.
import { describe, expect, it } from "vitest";
import { CommandFailure as CommandFailureValue, FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import {
  advance,
  EU,
  held,
  LINUX,
  returningUser,
  settleReplies,
  SHELL_START_COMMANDS,
  waitForViewAtRest,
  WATCH_SCHEDULING,
} from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

describe.runIf(PAGE_BUILD_PRESENT)("start gate and shell", () => {
  const browser = browserSuite();
  let host: BrowserHost;
  let main: PageWatch;

  const heading = (name: string) => main.page.getByRole("heading", { name });
  const notice = (title: string) => main.page.locator("[data-notification-id]").filter({ hasText: title });

  it("walks a fresh start through loading, onboarding and the region chooser to the sign-in page", async () => {
    const fake = new FakeNative();
    const onboarding = held<boolean>();
    fake.on("is_onboarding_completed_command", () => onboarding.promise);
    ({ host, main } = await browser.start(fake));

    await main.page.getByText("Initializing Vantrel...").waitFor();
    onboarding.release(false);
    await heading("Welcome to Vantrel").waitFor();
    await main.page.getByRole("button", { name: "Continue to Login" }).click();
    await heading("Background Operation & System Tray").waitFor();
    expect(await main.page.getByText("Show/Hide Window").count()).toBe(1);
    await main.page.getByRole("button", { name: "Continue", exact: true }).click();

    await heading("Choose Your Server Region").waitFor();
    expect(fake.callsOf("set_onboarding_completed_command").map((c) => c.args)).toEqual([{}]);
    await notice("Setup Complete").waitFor();
    const proceed = main.page.getByRole("button", { name: "Continue", exact: true });
    expect(await proceed.isDisabled()).toBe(true);
    await main.page.getByRole("combobox", { name: "Server region" }).click();
    await main.page.getByRole("option", { name: "EU" }).click();
    await expect.poll(() => proceed.isEnabled()).toBe(true);
    await proceed.click();

    await main.page.getByText("Sign in with your preferred provider").waitFor();
    expect(fake.callsOf("set_selected_server_url_command").map((c) => c.args)).toEqual([{ url: EU }]);
    await notice("Server Selected").waitFor();
    expect(await main.page.getByRole("button", { name: "Google" }).isEnabled()).toBe(true);
    expect(await main.page.evaluate(() => document.getAnimations().length)).toBe(0);
  });

  it("brings a returning user to the shell in the stored view and writes the state back 220 ms later", async () => {
    const stored = {
      version: 4,
      activeView: "voice",
      preferences: { recordAudio: false, frameRate: 7.25, videoQualityMode: "high" },
      voiceItems: [{ id: "1-a", createdAt: 1, durationMs: 900, text: "hello", languageCode: "en", pasted: true, note: "kept" }],
      selectedVoiceId: null,
      voicePreferences: { languageCode: "de", vocabularyHints: "", transcriptionModel: "m", refinementModel: "r", autoPaste: false },
      recordings: [],
      selectedPath: null,
      stray: "dropped",
    };
    const fake = returningUser({ state: stored });
    ({ host, main } = await browser.start(fake, { pausedClock: true }));

    await heading("Voice").waitFor();
    await main.page.getByText("Voice dictation & transcription").waitFor();
    expect(fake.callsOf("set_selected_server_url_command").map((c) => c.args)).toEqual([{ url: EU }]);
    await expect.poll(() => fake.emitted.filter((e) => e.event === "vantrel:tray-state").map((e) => e.payload)).toEqual([{ state: "idle" }]);
    const sidebar = main.page.getByTestId("sidebar");
    await sidebar.getByText("ada@example.com").waitFor();
    expect(await sidebar.getByText("Authenticated").count()).toBe(1);
    expect(await main.page.getByTestId("voice-count").textContent()).toBe("1");
    await expect.poll(() => fake.callsOf("verify_consent_command").map((c) => c.args)).toEqual([{ region: "eu" }]);

    await settleReplies(main.page);
    expect(fake.callsOf("set_key_value_command")).toEqual([]);
    await main.page.clock.runFor(219);
    await settleReplies(main.page);
    expect(fake.callsOf("set_key_value_command")).toEqual([]);
    await main.page.clock.runFor(1);
    await expect.poll(() => fake.callsOf("set_key_value_command").length).toBe(2);
    expect(fake.callsOf("set_key_value_command").map((c) => (c.args as { key: string }).key)).toEqual([
      "shortcut_preferences_v1",
      "state_v1",
    ]);
    const written = JSON.parse(fake.settings.get("state_v1")!);
    expect(Object.keys(written)).toEqual([
      "version", "recordings", "selectedPath", "autoProcessOnStop", "preferences", "activeView",
      "voiceItems", "selectedVoiceId", "voicePreferences", "shortcutPreferences",
    ]);
    expect(written).toMatchObject({
      version: 4,
      activeView: "voice",
      preferences: { recordAudio: false, frameRate: 7.3, videoQualityMode: "high" },
      selectedVoiceId: "1-a",
      voiceItems: [{ note: "kept" }],
      shortcutPreferences: { videoShortcut: "Command+Shift+R", voiceShortcut: "Command+Shift+D" },
    });
    expect(fake.settings.get("shortcut_preferences_v1")).toBe('{"videoShortcut":"Command+Shift+R","voiceShortcut":"Command+Shift+D"}');

    // At rest nothing in the shell is animated (the view change's short colour transition may
    // still be ending; an endless animation would never finish).
    await main.page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))));
    expect(await main.page.evaluate(() => document.getAnimations().length)).toBe(0);
    await main.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Settings" }).click();
    await heading("Settings").waitFor();
    await main.page.clock.runFor(220);
    await expect.poll(() => JSON.parse(fake.settings.get("state_v1")!).activeView).toBe("settings");
  });

  it("uses Control shortcuts on Linux and the pill navigation in a narrow window", async () => {
    const fake = returningUser();
    ({ host, main } = await browser.start(fake, { platform: LINUX, width: 900 }));
    await heading("Studio").waitFor();
    expect(await main.page.getByTestId("sidebar").isVisible()).toBe(false);
    const pills = main.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button");
    expect(await pills.allTextContents()).toEqual(["Studio", "Voice", "Account", "Settings"]);
    expect(await main.page.locator("header").getByText("Authenticated").isVisible()).toBe(true);
    await pills.filter({ hasText: "Account" }).click();
    await heading("Account").waitFor();
    await main.page.getByText("Billing & subscription").waitFor();
    await expect.poll(() => fake.settings.get("shortcut_preferences_v1")).toBe(
      '{"videoShortcut":"Control+Shift+R","voiceShortcut":"Control+Shift+D"}',
    );
  });

  describe("the gate's failures end in an error with Retry", () => {
    type Case = {
      name: string;
      script: (fake: FakeNative) => void;
      advanceMs: number;
      title: string;
      message: string;
      notice: string;
      after: string;
    };
    const cases: Case[] = [
      {
        name: "server check time-out",
        script: (fake) => {
          fake.settings.set("selected_server_url", EU);
          let first = true;
          fake.on("get_selected_server_url_command", () => {
            if (!first) return EU;
            first = false;
            return new Promise(() => {});
          });
        },
        advanceMs: 5_000,
        title: "Server Check Timeout",
        message: "Server check timed out. The app may be having connectivity issues.",
        notice: "Server Check Timeout",
        after: "Sign in with your preferred provider",
      },
      {
        name: "region list error",
        script: (fake) => {
          let first = true;
          fake.on("get_available_regions_command", () => {
            if (!first) return fake.regions;
            first = false;
            return new Promise(() => {});
          });
        },
        advanceMs: 5_000,
        title: "Server Region Error",
        message: "Regions fetch timeout",
        notice: "Server Region Error",
        after: "Choose Your Server Region",
      },
      {
        name: "failed re-apply of the stored server",
        script: (fake) => {
          fake.settings.set("selected_server_url", EU);
          let first = true;
          fake.on("set_selected_server_url_command", () => {
            if (!first) return null;
            first = false;
            throw new CommandFailureValue({ code: "CONFIGURATION_ERROR", message: "Configuration error: clients not rebuilt", details: null });
          });
        },
        advanceMs: 0,
        title: "Server Initialization Failed",
        message: "Configuration error: clients not rebuilt",
        notice: "Server Initialization Failed",
        after: "Sign in with your preferred provider",
      },
    ];

    it.each(cases)("$name", async ({ script, advanceMs, title, message, notice: noticeTitle, after }) => {
      const fake = new FakeNative();
      fake.settings.set("onboarding_completed", "true");
      script(fake);
      ({ host, main } = await browser.start(fake, { pausedClock: true }));
      await settleReplies(main.page);
      if (advanceMs > 0) await advance(main.page, advanceMs);
      const failure = main.page.getByTestId("gate-failure");
      await failure.waitFor();
      expect(await failure.getByRole("heading").textContent()).toBe(title);
      expect(await failure.textContent()).toContain(message);
      await notice(noticeTitle).waitFor();
      expect(await main.page.evaluate(() => document.getAnimations().length)).toBe(0);
      const checks = fake.callsOf("get_selected_server_url_command").length;
      await failure.getByRole("button", { name: "Retry" }).click();
      await main.page.getByText(after).waitFor();
      expect(fake.callsOf("get_selected_server_url_command").length).toBe(checks + 1);
    });
  });

  it("runs no timer faster than 1 s and no animation frame in the signed-in shell at rest", async () => {
    const fake = returningUser();
    host = await browser.launch(fake);
    main = await host.open("main", "index.html", (page) => page.addInitScript(WATCH_SCHEDULING));
    await heading("Studio").waitFor();
    // The shell's start and the view's own first work come first, however late; then it is watched.
    await waitForViewAtRest(main.page, fake, "studio", 0, SHELL_START_COMMANDS);
    const earlier = await main.page.evaluate(() => [...(window as unknown as { __scheduled: string[] }).__scheduled]);
    // The watch sees the page's timers: the stored state's 220 ms write is among them.
    expect(earlier).toContain("timeout 220");
    const before = earlier.length;
    const commands = fake.calls.length;
    await main.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 2_000)));
    expect(fake.calls.slice(commands).map((c) => c.cmd)).toEqual([]);
    const during = await main.page.evaluate(
      (from) => (window as unknown as { __scheduled: string[] }).__scheduled.slice(from),
      before,
    );
    // The test's own two-second wait is the one timer expected.
    expect(during.filter((entry) => entry !== "timeout 2000")).toEqual([]);
    expect(await main.page.evaluate(() => document.getAnimations().length)).toBe(0);
  });

  it("goes on after 15 s when the onboarding check never answers", async () => {
    const fake = new FakeNative();
    fake.settings.set("selected_server_url", EU);
    fake.on("is_onboarding_completed_command", () => new Promise(() => {}));
    ({ host, main } = await browser.start(fake, { pausedClock: true }));
    await main.page.getByText("Initializing Vantrel...").waitFor();
    await advance(main.page, 14_000);
    expect(await main.page.getByText("Initializing Vantrel...").count()).toBe(1);
    await advance(main.page, 1_000);
    await main.page.getByText("Sign in with your preferred provider").waitFor();
  });
});
