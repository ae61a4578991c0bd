// The Settings screen's preferences and server connection card in headless Chromium against the
// fake native side.
import { describe, expect, it } from "vitest";
import { serializableError, type FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import {
  EU,
  held,
  returningUser,
  settleReplies,
  SHELL_START_COMMANDS,
  waitForViewAtRest,
  WATCH_SCHEDULING,
  US,
} from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

describe.runIf(PAGE_BUILD_PRESENT)("settings screen", () => {
  const browser = browserSuite();
  let host: BrowserHost;
  let main: PageWatch;

  async function launch(fake: FakeNative) {
    ({ host, main } = await browser.start(fake));
    await main.page.getByRole("heading", { name: "Settings" }).waitFor();
    await expect.poll(() => fake.callsOf("get_default_task_configurations").length).toBe(1);
    await settleReplies(main.page);
  }

  const stored = (fake: FakeNative) => JSON.parse(fake.settings.get("state_v1") ?? "{}");

  it("stores the recording and dictation preferences, keeping a language code", async () => {
    const fake = returningUser({ state: { version: 4, activeView: "settings", preferences: { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" } } });
    fake.reply("get_default_task_configurations", { voice_transcription: { model: "openai/whisper-large" } });
    await launch(fake);

    await main.page.getByLabel("Record microphone audio").click();
    await main.page.getByRole("combobox", { name: "Video quality mode" }).click();
    await main.page.getByRole("option", { name: "High (best clarity)" }).click();
    const slider = main.page.getByRole("slider", { name: "Frame rate (FPS)" });
    await slider.focus();
    await main.page.keyboard.press("ArrowRight");
    await main.page.keyboard.press("ArrowRight");
    expect(await main.page.getByTestId("frame-rate-value").textContent()).toBe("6");
    await main.page.getByLabel("Auto-run after stop").click();

    const language = main.page.getByLabel("Language code");
    await language.fill("  fr ");
    await expect.poll(() => stored(fake).voicePreferences?.languageCode).toBe("fr");
    await language.fill("");
    expect(await language.inputValue()).toBe("");
    await expect.poll(() => stored(fake).voicePreferences?.languageCode).toBe("en");
    await main.page.getByLabel("Vocabulary hints").fill(" Vantrel\nAda ");
    await main.page.getByLabel("Auto-paste transcript into the currently focused input").click();
    expect(await main.page.getByLabel("Transcription model (fixed)").inputValue()).toBe("openai/whisper-large");
    expect(await main.page.getByRole("combobox", { name: "Refinement model" }).textContent()).toContain("openai/gpt-5.2-2025-12-11");

    // Each change is written 220 ms after it (a busy machine may write the hints before it takes
    // the last click): the stored state is waited for as a whole.
    await expect.poll(() => stored(fake).voicePreferences?.vocabularyHints).toBe(" Vantrel\nAda ");
    await expect.poll(() => stored(fake)).toMatchObject({
      autoProcessOnStop: false,
      preferences: { recordAudio: false, frameRate: 6, videoQualityMode: "high" },
      voicePreferences: {
        languageCode: "en",
        autoPaste: false,
        transcriptionModel: "openai/whisper-large",
        refinementModel: "openai/gpt-5.2-2025-12-11",
      },
    });
  });

  it("runs no timer faster than 1 s and no animation in Voice, Account and Settings at rest", async () => {
    const fake = returningUser({
      state: {
        version: 4,
        activeView: "voice",
        preferences: {},
        voiceItems: [{ id: "1-a", createdAt: 1, durationMs: 900, text: "hello", languageCode: "en", pasted: true }],
        selectedVoiceId: "1-a",
        voicePreferences: { languageCode: "en", vocabularyHints: "", transcriptionModel: "m", refinementModel: "r", autoPaste: true },
      },
    });
    fake.reply("get_billing_dashboard_data_command", { creditBalanceUsd: 3, usageLimitUsd: 10, currentUsage: 1 });
    fake.reply("get_payment_methods_command", { hasDefault: true });
    fake.reply("get_credit_purchase_fee_tiers_command", {});
    fake.reply("get_credit_history_command", { entries: [] });
    fake.reply("get_detailed_usage_with_summary_command", { summary: { totalCost: 1 } });
    host = await browser.launch(fake);
    main = await host.open("main", "index.html", (page) => page.addInitScript(WATCH_SCHEDULING));
    const nav = main.page.getByRole("navigation", { name: "Main navigation" });
    const billing = [
      "get_billing_dashboard_data_command",
      "get_payment_methods_command",
      "get_credit_purchase_fee_tiers_command",
      "get_credit_history_command",
      "get_detailed_usage_with_summary_command",
    ];
    for (const view of ["Voice", "Account", "Settings"]) {
      const since = view === "Voice" ? 0 : fake.calls.length;
      if (view !== "Voice") await nav.getByRole("button", { name: view }).click();
      await main.page.getByRole("heading", { name: view }).waitFor();
      // What the view does on its own when shown comes first, however late; then it is watched.
      const expected = view === "Voice" ? SHELL_START_COMMANDS : view === "Account" ? billing : [];
      await waitForViewAtRest(main.page, fake, view.toLowerCase(), since, expected);
      const before = await main.page.evaluate(() => (window as unknown as { __scheduled: string[] }).__scheduled.length);
      const commands = fake.calls.length;
      await main.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1_500)));
      const during = await main.page.evaluate(
        (from) => (window as unknown as { __scheduled: string[] }).__scheduled.slice(from),
        before,
      );
      expect(during.filter((entry) => entry !== "timeout 1500"), view).toEqual([]);
      expect(fake.calls.slice(commands).map((c) => c.cmd), view).toEqual([]);
      expect(await main.page.evaluate(() => document.getAnimations().length), view).toBe(0);
    }
  });

  it("changes the server only on Apply, then fetches the transcription model again", async () => {
    const fake = returningUser({ state: { version: 4, activeView: "settings", preferences: {} } });
    await launch(fake);
    await main.page.getByRole("button", { name: "Server Connection" }).click();
    const url = main.page.getByLabel("Server URL");
    expect(await url.inputValue()).toBe(EU);
    const sets = () => fake.callsOf("set_selected_server_url_command").map((c) => c.args);
    const configChecks = () => fake.callsOf("fetch_runtime_ai_config").length;
    expect(sets()).toEqual([{ url: EU }]);
    expect(configChecks()).toBe(1);

    await url.fill("https://eu2.example.test//");
    await url.pressSequentially("x/");
    await settleReplies(main.page);
    expect(sets()).toHaveLength(1);
    expect(configChecks()).toBe(1);

    await main.page.getByRole("button", { name: "Apply URL" }).click();
    await main.page.getByText("Server URL updated to https://eu2.example.test//x").waitFor();
    expect(sets().at(-1)).toEqual({ url: "https://eu2.example.test//x" });
    await expect.poll(configChecks).toBe(2);
    // The configurations are read once the fetch has answered, a reply later.
    await expect.poll(() => fake.callsOf("get_default_task_configurations").length).toBe(2);

    await url.fill("   ///");
    await main.page.getByRole("button", { name: "Apply URL" }).click();
    await main.page.getByText("Server URL cannot be empty.").waitFor();
    expect(sets()).toHaveLength(2);

    fake.fail("set_selected_server_url_command", "Configuration error: Server URL must use https", "CONFIGURATION_ERROR");
    await url.fill("http://plain.example.test");
    await url.press("Enter");
    await main.page.getByText("Configuration error: Server URL must use https").waitFor();
    await settleReplies(main.page);
    expect(configChecks()).toBe(2);

    // Regions: loaded, then a quick switch applies the region's address at once.
    const regions = held<unknown>();
    fake.on("get_available_regions_command", () => regions.promise);
    fake.on("set_selected_server_url_command", (args) => {
      fake.settings.set("selected_server_url", String(args.url));
      return null;
    });
    await main.page.getByRole("button", { name: "Refresh Regions" }).click();
    expect(await main.page.getByRole("button", { name: "Apply URL" }).isDisabled()).toBe(true);
    expect(await main.page.getByRole("button", { name: "Re-register Shortcuts" }).isDisabled()).toBe(true);
    regions.release(fake.regions);
    await main.page.getByText("Loaded 2 regions.").waitFor();
    await main.page.getByRole("combobox", { name: "Quick region switch" }).click();
    await main.page.getByRole("option", { name: "US (Default)" }).click();
    await main.page.getByText(`Server URL updated to ${US}`).waitFor();
    expect(await url.inputValue()).toBe(US);
    await expect.poll(configChecks).toBe(3);

    fake.reply("get_available_regions_command", [{ label: "EU", url: EU }]);
    await main.page.getByRole("button", { name: "Refresh Regions" }).click();
    await main.page.getByText("Loaded 1 region.").waitFor();
    fake.reply("get_available_regions_command", []);
    await main.page.getByRole("button", { name: "Refresh Regions" }).click();
    await main.page.getByText("No regions available.").waitFor();
    fake.on("get_available_regions_command", () => {
      throw serializableError("NETWORK_ERROR", "Network error: regions unreachable");
    });
    await main.page.getByRole("button", { name: "Refresh Regions" }).click();
    await main.page.getByText("Network error: regions unreachable").waitFor();
  });
});
