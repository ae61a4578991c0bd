// Dictation from the header button and from the native side, in headless Chromium against the
// fake native side: the start's arguments, the progress events, the transcript's cleaning,
// copy and paste, and the failure texts.
import { describe, expect, it } from "vitest";
import type { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { advance, held, pauseClock, returningUser, settleReplies, STORED_VOICE_PREFERENCES, T0 } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

const VOICE_STATE = (voicePreferences: Record<string, unknown>) => ({
  version: 4,
  activeView: "voice",
  preferences: {},
  recordings: [],
  selectedPath: null,
  voiceItems: [],
  selectedVoiceId: null,
  voicePreferences: { ...STORED_VOICE_PREFERENCES, ...voicePreferences },
});

/** Makes the web clipboard refuse, as a web view without clipboard access does. */
const REFUSING_WEB_CLIPBOARD = `(() => {
  Object.defineProperty(Navigator.prototype, "clipboard", {
    configurable: true,
    get: () => ({ writeText: () => Promise.reject(new Error("Clipboard write blocked")) }),
  });
})();`;

describe.runIf(PAGE_BUILD_PRESENT)("dictation", () => {
  const browser = browserSuite();
  let host: BrowserHost;
  let main: PageWatch;

  async function launch(fake: FakeNative, options: { initScript?: string; view?: string } = {}) {
    fake.reply("start_native_dictation_command", null);
    fake.reply("stop_native_dictation_command", null);
    host = await browser.launch(fake);
    main = await host.open("main", "index.html", async (page) => {
      if (options.initScript) await page.addInitScript({ content: options.initScript });
      await pauseClock(page);
    });
    await main.page.getByRole("heading", { name: options.view ?? "Voice", exact: true }).waitFor();
    await settleReplies(main.page);
  }

  const button = () => main.page.getByTestId("dictation-button");
  const spinning = () => button().getByTestId("button-spinner").count();
  const status = () => main.page.getByTestId("dictation-status");
  const dictationEvent = (payload: Record<string, unknown>) =>
    host.fake.emitNative("native_dictation_event", { startedAt: null, durationMs: null, text: null, message: null, ...payload });

  it("starts from the button with trimmed options, follows the events and keeps the cleaned transcript", async () => {
    const fake = returningUser({ state: VOICE_STATE({ languageCode: "  de ", vocabularyHints: "  Vantrel, Ada \n" }) });
    fake.reply("get_default_task_configurations", { voice_transcription: { model: " openai/whisper-large " } });
    fake.reply("vantrel_set_clipboard_text_command", null);
    fake.reply("vantrel_try_paste_command", null);
    await launch(fake);

    expect(await button().textContent()).toBe("Start Dictation");
    await button().click();
    await expect.poll(() => fake.callsOf("start_native_dictation_command").map((c) => c.args)).toEqual([
      { language: "de", prompt: "Vantrel, Ada", model: "openai/whisper-large" },
    ]);
    await status().getByText("Preparing microphone...").waitFor();

    await dictationEvent({ eventType: "started", startedAt: T0 });
    await main.page.getByText("Speak now. Stop to start transcription.").waitFor();
    expect(await button().textContent()).toBe("Stop Dictation (0:00)");
    await advance(main.page, 3_000, 250);
    expect(await button().textContent()).toBe("Stop Dictation (0:03)");
    // The running time is the monotonic clock's: the wall clock set back a minute, then on an hour,
    // moves it not.
    const wall = await main.page.evaluate(() => Date.now());
    await main.page.clock.setSystemTime(wall - 60_000);
    await advance(main.page, 1_000, 250);
    expect(await button().textContent()).toBe("Stop Dictation (0:04)");
    await main.page.clock.setSystemTime(wall + 3_600_000);
    await advance(main.page, 1_000, 250);
    expect(await button().textContent()).toBe("Stop Dictation (0:05)");
    await expect.poll(() => fake.emitted.filter((e) => e.event === "vantrel:tray-state").at(-1)?.payload).toEqual({ state: "voice_recording" });

    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").map((c) => c.args)).toEqual([{}]);
    await dictationEvent({ eventType: "processing" });
    await main.page.getByText("Transcribing and finalizing your text.").waitFor();
    expect(await button().textContent()).toBe("Transcribing...");
    expect(await button().isDisabled()).toBe(true);

    await dictationEvent({ eventType: "transcribed", text: "  Sure, here is the transcription:  Hello from Ada. ", durationMs: 3_200 });
    await status().getByText("Transcript ready.").waitFor();
    expect(fake.callsOf("vantrel_set_clipboard_text_command").map((c) => c.args)).toEqual([{ text: "Hello from Ada." }]);
    expect(fake.callsOf("vantrel_try_paste_command").map((c) => c.args)).toEqual([{}]);
    const entry = main.page.getByTestId("voice-entry");
    expect(await entry.count()).toBe(1);
    expect(await entry.textContent()).toContain("Hello from Ada.");
    expect(await entry.getByText("Pasted").count()).toBe(1);
    expect(await main.page.getByLabel("Transcript text").inputValue()).toBe("Hello from Ada.");
    expect(await button().textContent()).toBe("Start Dictation");

    // "Transcript ready." clears itself after 1.4 s; the item is stored.
    await advance(main.page, 1_400, 200);
    expect(await status().count()).toBe(0);
    const stored = JSON.parse(fake.settings.get("state_v1")!);
    expect(stored.voiceItems).toEqual([
      {
        id: expect.stringMatching(/^\d+-[0-9a-f]+$/),
        createdAt: expect.any(Number),
        durationMs: 3_200,
        text: "Hello from Ada.",
        languageCode: "  de ",
        vocabularyHints: "Vantrel, Ada",
        pasted: true,
      },
    ]);
    expect(stored.selectedVoiceId).toBe(stored.voiceItems[0].id);
    expect(stored.voicePreferences.transcriptionModel).toBe("openai/whisper-large");
  });

  it("keeps a natively started dictation and tells the clipboard's failure when both copies fail", async () => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    fake.fail("vantrel_set_clipboard_text_command", "Clipboard service unavailable");
    fake.reply("vantrel_try_paste_command", null);
    await launch(fake, { initScript: REFUSING_WEB_CLIPBOARD });

    await dictationEvent({ eventType: "started", startedAt: T0 - 2_000 });
    await main.page.getByText("Recording dictation...").waitFor();
    expect(await button().textContent()).toBe("Stop Dictation (0:02)");
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "transcribed", text: "Transcription: Call the bank", durationMs: -5 });
    await status().getByText("Dictation transcribed, but clipboard copy failed: Clipboard write blocked").waitFor();
    expect(fake.callsOf("start_native_dictation_command")).toEqual([]);
    expect(fake.callsOf("vantrel_try_paste_command")).toEqual([]);
    const entry = main.page.getByTestId("voice-entry");
    expect(await entry.textContent()).toContain("Call the bank");
    expect(await entry.getByText("Pasted").count()).toBe(0);
    await advance(main.page, 3_000);
    // The failure text has no timer: it stays.
    expect(await status().textContent()).toContain("clipboard copy failed");
    expect(JSON.parse(fake.settings.get("state_v1")!).voiceItems[0]).toMatchObject({ text: "Call the bank", durationMs: 0, pasted: false });
  });

  it("copies without pasting when automatic pasting is off, and keeps nothing of a blank transcript", async () => {
    const fake = returningUser({ state: VOICE_STATE({ autoPaste: false }) });
    fake.reply("vantrel_set_clipboard_text_command", null);
    await launch(fake);
    await dictationEvent({ eventType: "transcribed", text: "Quick note", durationMs: 800 });
    await status().getByText("Transcript ready.").waitFor();
    expect(fake.callsOf("vantrel_try_paste_command")).toEqual([]);
    await dictationEvent({ eventType: "transcribed", text: "  Sure, here's the transcription:   ", durationMs: 800 });
    await status().getByText("No speech detected.").waitFor();
    expect(await main.page.getByTestId("voice-entry").count()).toBe(1);
    expect(fake.callsOf("vantrel_set_clipboard_text_command")).toHaveLength(1);
  });

  it.each([
    ["a refused start shows the native side's own text", "Dictation is already running", "Dictation is already running"],
    ["a blank refusal shows the fallback", " ", "Microphone access failed."],
  ])("%s", async (_name, refusal, text) => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    await launch(fake);
    fake.fail("start_native_dictation_command", refusal);
    await button().click();
    await status().getByText(text, { exact: true }).waitFor();
    expect(await button().textContent()).toBe("Start Dictation");
  });

  it("shows a start the native side announces and stops it when toggled before it records", async () => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    await launch(fake);
    // The voice shortcut or the tray started it: FFmpeg is still opening.
    await dictationEvent({ eventType: "starting" });
    await status().getByText("Preparing microphone...").waitFor();
    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(1);
    expect(fake.callsOf("start_native_dictation_command")).toEqual([]);

    await dictationEvent({ eventType: "started", startedAt: T0 });
    await main.page.getByText("Recording dictation...").waitFor();
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
    await status().getByText("Recording too short. Try speaking longer.").waitFor();
    // Over: the button starts again.
    await button().click();
    await expect.poll(() => fake.callsOf("start_native_dictation_command").length).toBe(1);
    expect(fake.callsOf("stop_native_dictation_command")).toHaveLength(1);
  });

  it("stops a start still on its way and ends with the native side's stop and error texts", async () => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    await launch(fake);
    const answer = held<null>();
    fake.on("start_native_dictation_command", () => answer.promise);
    fake.fail("stop_native_dictation_command", "No dictation is running");
    await button().click();
    await expect.poll(() => fake.callsOf("start_native_dictation_command").length).toBe(1);
    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(1);
    await status().getByText("No dictation is running").waitFor();
    answer.release(null);

    await dictationEvent({ eventType: "stopped" });
    await status().getByText("Dictation stopped.").waitFor();
    await dictationEvent({ eventType: "error", message: "Microphone disconnected" });
    await status().getByText("Microphone disconnected").waitFor();
    await dictationEvent({ eventType: "something-else", message: "ignored" });
    await settleReplies(main.page);
    expect(await status().textContent()).toBe("Microphone disconnected");
    expect(await main.page.getByTestId("voice-entry").count()).toBe(0);
  });

  it("shows a start on its way on the button in any view, with a spinner, and a press stops it", async () => {
    const fake = returningUser({ state: { ...VOICE_STATE({}), activeView: "studio" } });
    await launch(fake, { view: "Studio" });
    const answer = held<null>();
    fake.on("start_native_dictation_command", () => answer.promise);

    // This page's own start, while the command is on its way.
    expect(await spinning()).toBe(0);
    await button().click();
    await expect.poll(() => button().textContent()).toBe("Preparing microphone...");
    expect(await spinning()).toBe(1);
    expect(await button().isEnabled()).toBe(true);
    await dictationEvent({ eventType: "started", startedAt: T0 });
    await expect.poll(() => button().textContent()).toBe("Stop Dictation (0:00)");
    answer.release(null);
    await settleReplies(main.page);
    expect(await spinning()).toBe(0);
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
    await expect.poll(() => button().textContent()).toBe("Start Dictation");

    // A start the shortcut or the tray made: the same, and a press stops it.
    await dictationEvent({ eventType: "starting" });
    await expect.poll(() => button().textContent()).toBe("Preparing microphone...");
    expect(await spinning()).toBe(1);
    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(1);
    await dictationEvent({ eventType: "error", message: "Failed to start microphone recording" });
    await expect.poll(() => button().textContent()).toBe("Start Dictation");
    expect(await spinning()).toBe(0);
  });

  it("keeps showing a running dictation through a refused start, and stops it", async () => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    await launch(fake);
    await dictationEvent({ eventType: "started", startedAt: T0 - 2_000 });
    await main.page.getByText("Recording dictation...").waitFor();
    // The tray's Start while it records.
    await dictationEvent({ eventType: "refused", startedAt: T0 - 2_000, message: "Dictation is already recording." });
    await settleReplies(main.page);
    expect(await button().textContent()).toBe("Stop Dictation (0:02)");
    expect(await main.page.getByText("Speak now. Stop to start transcription.").count()).toBe(1);
    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(1);
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "refused", message: "Dictation is still processing. Please wait." });
    await settleReplies(main.page);
    expect(await button().textContent()).toBe("Transcribing...");
    await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
    await status().getByText("Recording too short. Try speaking longer.").waitFor();

    // Refused while nothing runs: only its text.
    await dictationEvent({ eventType: "refused", message: "Stop screen recording before starting dictation." });
    await status().getByText("Stop screen recording before starting dictation.").waitFor();
    expect(await button().textContent()).toBe("Start Dictation");
    // Refused for a recording this page had not heard of (it was loaded while one ran): shown, and stoppable.
    await dictationEvent({ eventType: "refused", startedAt: T0 - 5_000, message: "Dictation is already recording." });
    await expect.poll(() => button().textContent()).toBe("Stop Dictation (0:05)");
    await button().click();
    await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(2);
    expect(fake.callsOf("start_native_dictation_command")).toEqual([]);
  });

  it.each([
    ["another window came to the front: the native text is the notice", true],
    ["any other paste failure is silent", false],
  ])("a transcript not pasted because %s", async (_name, otherWindow) => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    fake.reply("vantrel_set_clipboard_text_command", null);
    const failure = otherWindow
      ? "Transcript copied, not pasted: another window came to the front after the dictation stopped. Paste it with Ctrl+V where you want it."
      : "Paste failed: the X server does not offer the XTEST extension.";
    fake.fail("vantrel_try_paste_command", failure);
    await launch(fake);
    await dictationEvent({ eventType: "transcribed", text: "Meant for the editor", durationMs: 900 });
    await status().getByText(otherWindow ? failure : "Transcript ready.", { exact: true }).waitFor();
    expect(fake.callsOf("vantrel_set_clipboard_text_command").map((c) => c.args)).toEqual([{ text: "Meant for the editor" }]);
    expect(fake.callsOf("vantrel_try_paste_command")).toHaveLength(1);
    const entry = main.page.getByTestId("voice-entry");
    expect(await entry.textContent()).toContain("Meant for the editor");
    expect(await entry.getByText("Pasted").count()).toBe(0);
    // The notice has no timer; "Transcript ready." has one.
    await advance(main.page, 1_400, 200);
    expect(await status().count()).toBe(otherWindow ? 1 : 0);
  });
  const NOT_PASTED =
    "Transcript copied, not pasted: another window came to the front after the dictation stopped. Paste it with Ctrl+V where you want it.";
  const notice = () => main.page.getByTestId("dictation-notice");
  const DISK_FULL = "Dictation failed: the disk is full, so the recording could not be saved. Free some space and try again.";

  // Whoever started it (the header, the shortcut, the tray), a dictation ends where the user is;
  // a failure's notice says that the dictation failed, Voice's status line gives the failure alone.
  it.each([
    ["delivered", { paste: null }, { eventType: "transcribed", text: "Meant for the editor", durationMs: 900 }, "Transcript ready.", "Transcript ready.", "status"],
    ["not-pasted", { paste: NOT_PASTED }, { eventType: "transcribed", text: "Meant for the editor", durationMs: 900 }, NOT_PASTED, NOT_PASTED, "status"],
    ["stopped", {}, { eventType: "stopped", message: "Recording too short. Try speaking longer." }, "Recording too short. Try speaking longer.", "Recording too short. Try speaking longer.", "status"],
    ["failed", {}, { eventType: "error", message: "Server proxy error: boom (HTTP Status: 500)" }, "Dictation failed: Server proxy error: boom (HTTP Status: 500)", "Server proxy error: boom (HTTP Status: 500)", "alert"],
    ["failed", {}, { eventType: "error", message: null }, "Dictation failed.", "Dictation failed.", "alert"],
    // A failure of the recording itself says so already: told once, not twice.
    ["failed", {}, { eventType: "error", message: DISK_FULL }, DISK_FULL, DISK_FULL, "alert"],
  ] as const)("tells a dictation's outcome (%s) in Studio, and Voice as before", async (kind, replies, ending, text, statusText, role) => {
    const fake = returningUser({ state: { ...VOICE_STATE({}), activeView: "studio" } });
    fake.reply("vantrel_set_clipboard_text_command", null);
    if ("paste" in replies && replies.paste !== null) fake.fail("vantrel_try_paste_command", replies.paste);
    else fake.reply("vantrel_try_paste_command", null);
    await launch(fake, { view: "Studio" });

    await button().click();
    await dictationEvent({ eventType: "started", startedAt: T0 });
    await expect.poll(() => button().textContent()).toBe("Stop Dictation (0:00)");
    await button().click();
    await dictationEvent({ eventType: "processing" });
    await dictationEvent(ending);
    await notice().getByText(text, { exact: true }).waitFor();
    expect(await notice().getAttribute("data-kind")).toBe(kind);
    expect(await notice().getAttribute("role")).toBe(role);
    expect(await button().textContent()).toBe("Start Dictation");

    // Voice shows its status line as it always has, and no second notice.
    await main.page.getByRole("button", { name: "Voice" }).first().click();
    await status().getByText(statusText, { exact: true }).waitFor();
    expect(await notice().count()).toBe(0);
    await main.page.getByRole("button", { name: "Studio" }).first().click();
    await main.page.locator('[data-view="studio"]').waitFor();
    if (kind === "delivered") {
      // A delivered transcript's notice clears itself; the others stay until dismissed.
      await advance(main.page, 4_000, 500);
      expect(await notice().count()).toBe(0);
    } else {
      await advance(main.page, 4_000, 500);
      expect(await notice().textContent()).toContain(text);
      await notice().getByRole("button", { name: "Dismiss dictation notice" }).click();
      expect(await notice().count()).toBe(0);
    }
  });

  it("drops the last outcome's notice when the next dictation starts, from here or from the native side", async () => {
    const fake = returningUser({ state: { ...VOICE_STATE({}), activeView: "studio" } });
    await launch(fake, { view: "Studio" });
    await dictationEvent({ eventType: "error", message: "Failed to start microphone recording" });
    await notice().getByText("Dictation failed: Failed to start microphone recording", { exact: true }).waitFor();
    await dictationEvent({ eventType: "starting" });
    await expect.poll(() => notice().count()).toBe(0);
    await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
    await notice().getByText("Recording too short. Try speaking longer.").waitFor();
    await button().click();
    await expect.poll(() => fake.callsOf("start_native_dictation_command").length).toBe(1);
    expect(await notice().count()).toBe(0);
    // A page start that the native side refuses is an outcome too.
    fake.fail("start_native_dictation_command", "Microphone recording backend unavailable");
    await dictationEvent({ eventType: "error", message: "Failed to start microphone recording" });
    await button().click();
    await notice().getByText("Dictation failed: Microphone recording backend unavailable", { exact: true }).waitFor();
  });

  // An outage: the failed transcription's notice names the dictation, keeps the client's text, stays
  // in every view and over time, and goes once a later dictation has delivered its transcript.
  it("keeps a failed dictation's notice, naming it, until a later dictation succeeds", async () => {
    const fake = returningUser({ state: { ...VOICE_STATE({}), activeView: "studio" } });
    fake.reply("vantrel_set_clipboard_text_command", null);
    fake.reply("vantrel_try_paste_command", null);
    await launch(fake, { view: "Studio" });
    const outage = "HTTP client error: connection failed: Failed to connect to 127.0.0.1 port 48911 after 0 ms: Couldn't connect to server";
    const told = `Dictation failed: ${outage}`;

    await dictationEvent({ eventType: "started", startedAt: T0 });
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "error", message: outage });
    await notice().getByText(told, { exact: true }).waitFor();
    expect(await notice().getAttribute("role")).toBe("alert");
    for (const view of ["Account", "Settings", "Studio"]) {
      await main.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: view }).click();
      await main.page.locator(`[data-view="${view.toLowerCase()}"]`).waitFor();
      expect(await notice().textContent()).toBe(told);
    }
    await advance(main.page, 60_000, 10_000);
    expect(await notice().textContent()).toBe(told);

    // The server answers again: the next dictation delivers, and the failure is no longer told.
    await button().click();
    await dictationEvent({ eventType: "started", startedAt: T0 + 60_000 });
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "transcribed", text: "Back online", durationMs: 900 });
    await notice().getByText("Transcript ready.", { exact: true }).waitFor();
    expect(await main.page.getByText(told).count()).toBe(0);
    await advance(main.page, 4_000, 500);
    expect(await notice().count()).toBe(0);
  });

  // A refusal without `startedAt` (a start the native side could not take while one runs) leaves
  // the running dictation as shown: no failure is told, neither in Studio nor in Voice.
  it.each([
    ["records", [{ eventType: "started", startedAt: T0 - 2_000 }], "Stop Dictation (0:02)", "Dictation is already recording."],
    ["is processed", [{ eventType: "started", startedAt: T0 - 2_000 }, { eventType: "processing" }], "Transcribing...", "Dictation is still processing. Please wait."],
  ])("keeps a dictation that %s shown through a refusal without its start time", async (_name, events, label, refusal) => {
    const fake = returningUser({ state: { ...VOICE_STATE({}), activeView: "studio" } });
    await launch(fake, { view: "Studio" });
    for (const event of events) await dictationEvent(event);
    await expect.poll(() => button().textContent()).toBe(label);
    await dictationEvent({ eventType: "refused", message: refusal });
    await settleReplies(main.page);
    expect(await button().textContent()).toBe(label);
    expect(await notice().count()).toBe(0);
    await main.page.getByRole("button", { name: "Voice" }).first().click();
    await main.page.getByTestId("dictation-live").waitFor();
    expect(await status().count()).toBe(0);
    await dictationEvent({ eventType: "processing" });
    await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
    await status().getByText("Recording too short. Try speaking longer.").waitFor();
  });

  it("shows a transcript that arrives between two ticks of the idle clock as just made", async () => {
    const fake = returningUser({ state: VOICE_STATE({}) });
    fake.reply("vantrel_set_clipboard_text_command", null);
    fake.reply("vantrel_try_paste_command", null);
    await launch(fake);
    await dictationEvent({ eventType: "started", startedAt: T0 });
    await advance(main.page, 2_000, 250);
    await dictationEvent({ eventType: "processing" });
    await main.page.getByText("Transcribing and finalizing your text.").waitFor();
    // The server takes 24 s to answer: the idle clock (every 30 s) has not ticked since the stop.
    await advance(main.page, 24_000, 2_000);
    await dictationEvent({ eventType: "transcribed", text: "Late but true", durationMs: 2_000 });
    const entry = main.page.getByTestId("voice-entry");
    await entry.waitFor();
    expect(await entry.textContent()).toContain("just now • 0:02");
    expect(await entry.textContent()).not.toContain("from now");
  });
});
