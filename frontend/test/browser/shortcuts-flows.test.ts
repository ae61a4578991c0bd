// The global shortcuts in Settings, in headless Chromium against the fake native side, with the
// browser's platform switched between macOS and Linux: capture, validation, the native
// registration, its failures with the help box, and the video shortcut's action.
import { describe, expect, it } from "vitest";
import type { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { LINUX, MAC, returningUser, settleReplies } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

/** Every screen capture is refused at once, so each start ends with "recording-start-failed". */
const REFUSED_SCREEN_CAPTURE = `(() => {
  navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
})();`;

function settingsState(shortcutPreferences?: Record<string, string>) {
  return {
    version: 4,
    activeView: "settings",
    preferences: {},
    recordings: [],
    selectedPath: null,
    ...(shortcutPreferences ? { shortcutPreferences } : {}),
  };
}

describe.runIf(PAGE_BUILD_PRESENT)("global shortcuts", () => {
  const browser = browserSuite();
  let host: BrowserHost;
  let main: PageWatch;

  async function launch(fake: FakeNative, platform = MAC, pausedClock = false, initScript?: string) {
    ({ host, main } = await browser.start(fake, { platform, pausedClock, initScript }));
    await main.page.getByRole("heading", { name: "Settings" }).waitFor();
    await expect.poll(() => fake.callsOf("configure_native_shortcuts_command").length).toBeGreaterThan(0);
    await settleReplies(main.page);
  }

  const configured = (fake: FakeNative) => fake.callsOf("configure_native_shortcuts_command").map((c) => c.args);
  const panel = (kind: "video" | "voice") => main.page.getByTestId(`shortcut-${kind}`);
  const field = (kind: "video" | "voice") => panel(kind).getByRole("textbox");

  it("captures Cmd+Shift+K, keeps the shortcuts cleared while capturing and registers the new one", async () => {
    const fake = returningUser({ state: settingsState() });
    await launch(fake);
    expect(configured(fake)).toEqual([
      { videoShortcut: "Command+Shift+R", voiceShortcut: "Command+Shift+D", requestAccessibilityPermission: false },
    ]);
    expect(await panel("video").getByText("Ready").count()).toBe(1);

    const clearsBefore = fake.callsOf("clear_native_shortcuts_command").length;
    await field("video").focus();
    await panel("video").getByText("Tip: press your shortcut now. Release the final key to apply. Press Esc to cancel.").waitFor();
    expect(await field("video").getAttribute("placeholder")).toBe("Press keys, release to apply");
    await expect.poll(() => fake.callsOf("clear_native_shortcuts_command").length).toBeGreaterThan(clearsBefore);
    expect(await panel("video").getByText("Checking").count()).toBe(1);
    expect(configured(fake)).toHaveLength(1);

    await main.page.keyboard.press("Meta+Shift+K");
    await expect.poll(() => configured(fake)).toEqual([
      { videoShortcut: "Command+Shift+R", voiceShortcut: "Command+Shift+D", requestAccessibilityPermission: false },
      { videoShortcut: "Command+Shift+K", voiceShortcut: "Command+Shift+D", requestAccessibilityPermission: false },
    ]);
    expect(await field("video").evaluate((el) => el === document.activeElement)).toBe(false);
    expect(await panel("video").getByTestId("key-caps").locator("kbd").allTextContents()).toEqual(["Cmd", "Shift", "K"]);
    await expect.poll(() => fake.settings.get("shortcut_preferences_v1")).toBe(
      '{"videoShortcut":"Command+Shift+K","voiceShortcut":"Command+Shift+D"}',
    );
    expect(await panel("video").getByText("Ready").count()).toBe(1);
    // Leaving the field after the accepted press commits nothing more: no error under it.
    expect(await panel("video").getByRole("alert").count()).toBe(0);
    expect(await field("video").getAttribute("aria-describedby")).toBeNull();
  });

  it("refuses invalid captures and keeps capturing, with the macOS and Linux rules for modifier-only", async () => {
    const fake = returningUser({ state: settingsState() });
    await launch(fake);
    await field("voice").focus();
    await main.page.keyboard.press("k");
    await panel("voice").getByText("Shortcut must include at least one modifier.").waitFor();
    expect(await field("voice").evaluate((el) => el === document.activeElement)).toBe(true);
    await main.page.keyboard.press("Meta+Shift+R");
    await panel("voice").getByText("Video and dictation shortcuts must be different.").waitFor();
    // Modifiers alone, then Escape: macOS accepts "Command" for dictation.
    await main.page.keyboard.down("Meta");
    await main.page.keyboard.up("Meta");
    expect(await field("voice").inputValue()).toBe("Command");
    await main.page.keyboard.press("Escape");
    await expect.poll(() => configured(fake).at(-1)).toEqual({
      videoShortcut: "Command+Shift+R",
      voiceShortcut: "Command",
      requestAccessibilityPermission: false,
    });
    // The same for the video shortcut is refused, and the error stays under the field.
    await field("video").focus();
    await main.page.keyboard.down("Meta");
    await main.page.keyboard.up("Meta");
    await main.page.keyboard.press("Escape");
    await panel("video").getByText("Shortcut must include at least one modifier.").waitFor();
    expect(await field("video").inputValue()).toBe("Command+Shift+R");
    await expect.poll(() => fake.settings.get("shortcut_preferences_v1")).toBe('{"videoShortcut":"Command+Shift+R","voiceShortcut":"Command"}');

    await host.close();
    const linux = returningUser({ state: settingsState() });
    await launch(linux, LINUX);
    expect(configured(linux)[0]).toMatchObject({ videoShortcut: "Control+Shift+R", voiceShortcut: "Control+Shift+D" });
    await field("voice").focus();
    await main.page.keyboard.down("Control");
    await main.page.keyboard.down("Shift");
    await main.page.keyboard.up("Shift");
    await main.page.keyboard.up("Control");
    await main.page.keyboard.press("Escape");
    await panel("voice").getByText("Shortcut must end with a non-modifier key (for example: Cmd+Alt+D).").waitFor();
    expect(await panel("voice").getByTestId("key-caps").locator("kbd").allTextContents()).toEqual(["Ctrl", "Shift", "D"]);
  });

  it("moves on with Tab and Shift+Tab while capturing, storing nothing, and keeps the focus on the field after Esc", async () => {
    const fake = returningUser({ state: settingsState() });
    await launch(fake);
    const focused = () =>
      main.page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        return el?.id || el?.textContent?.trim() || el?.tagName || "";
      });
    const capturing = async (kind: "video" | "voice") => (await field(kind).getAttribute("placeholder")) === "Press keys, release to apply";
    const defaults = { videoShortcut: "Command+Shift+R", voiceShortcut: "Command+Shift+D", requestAccessibilityPermission: false };

    // Shift+Tab from the dictation field: its capture ends with nothing stored (on macOS a
    // dictation shortcut of Shift alone would be accepted), and the video field captures.
    await field("voice").focus();
    expect(await capturing("voice")).toBe(true);
    await main.page.keyboard.press("Shift+Tab");
    await expect.poll(focused).toBe("shortcut-video-field");
    expect(await capturing("video")).toBe(true);
    expect(await capturing("voice")).toBe(false);
    await main.page.keyboard.press("Tab");
    await expect.poll(focused).toBe("shortcut-voice-field");
    await main.page.keyboard.press("Tab");
    await expect.poll(focused).toBe("Re-register Shortcuts");
    expect(await capturing("voice")).toBe(false);
    expect(await main.page.getByRole("alert").count()).toBe(0);
    await expect.poll(() => panel("voice").getByText("Ready").count()).toBe(1);
    expect(new Set(configured(fake).map((args) => JSON.stringify(args)))).toEqual(new Set([JSON.stringify(defaults)]));
    expect(await panel("voice").getByTestId("key-caps").locator("kbd").allTextContents()).toEqual(["Cmd", "Shift", "D"]);

    // Esc ends the capture and clears the refusal; the field keeps the focus, and Tab moves on.
    await main.page.keyboard.press("Shift+Tab");
    await expect.poll(focused).toBe("shortcut-voice-field");
    expect(await capturing("voice")).toBe(true);
    await main.page.keyboard.press("k");
    await panel("voice").getByText("Shortcut must include at least one modifier.").waitFor();
    await main.page.keyboard.press("Escape");
    await expect.poll(() => panel("voice").getByRole("alert").count()).toBe(0);
    expect(await focused()).toBe("shortcut-voice-field");
    expect(await capturing("voice")).toBe(false);
    await expect.poll(() => panel("voice").getByText("Ready").count()).toBe(1);
    await main.page.keyboard.press("Tab");
    await expect.poll(focused).toBe("Re-register Shortcuts");

    // A click on the field that kept the focus after Esc captures again.
    await main.page.keyboard.press("Shift+Tab");
    await main.page.keyboard.press("Escape");
    expect(await capturing("voice")).toBe(false);
    await field("voice").click();
    expect(await capturing("voice")).toBe(true);
    await main.page.keyboard.press("Meta+Alt+J");
    await expect.poll(() => configured(fake).at(-1)).toEqual({ ...defaults, voiceShortcut: "Command+Alt+J" });
  });

  it("registers trimmed shortcuts, and registers nothing for two equal ones", async () => {
    const fake = returningUser({ state: settingsState({ videoShortcut: "  Command+Alt+V ", voiceShortcut: "Command+Alt+M  " }) });
    await launch(fake);
    expect(configured(fake)).toEqual([
      { videoShortcut: "Command+Alt+V", voiceShortcut: "Command+Alt+M", requestAccessibilityPermission: false },
    ]);
    await host.close();

    const equal = returningUser({ state: settingsState({ videoShortcut: "Command+Alt+V", voiceShortcut: " Command+Alt+V" }) });
    ({ host, main } = await browser.start(equal, { platform: MAC }));
    await main.page.getByText("Conflicts with dictation shortcut.").waitFor();
    await main.page.getByText("Conflicts with video shortcut.").waitFor();
    expect(configured(equal)).toEqual([]);
    expect(await main.page.getByRole("button", { name: "Fix Shortcuts" }).count()).toBe(1);
  });

  it("shows an 'already registered' failure on both badges, with Fix Shortcuts and the macOS help", async () => {
    const fake = returningUser({ state: { ...settingsState(), activeView: "studio" } });
    fake.fail("configure_native_shortcuts_command", "HotKey already registered: Command+Shift+R");
    fake.on("open_system_settings_section_command", () => null);
    ({ host, main } = await browser.start(fake, { platform: MAC }));
    await main.page.getByRole("heading", { name: "Studio" }).waitFor();
    await main.page.getByRole("button", { name: "Fix Shortcuts" }).click();
    await main.page.getByRole("heading", { name: "Settings" }).waitFor();
    // The failure reaches the badges once the page has configured the shortcuts, which waits for
    // the dictation provider to listen: the badges may follow the heading.
    await expect.poll(() => panel("video").getByText("Issue").count()).toBe(1);
    await expect.poll(() => panel("voice").getByText("Issue").count()).toBe(1);
    await panel("video").getByText("Shortcut Command+Shift+R is already in use by another app or by the OS.").waitFor();
    await panel("voice").getByText("Shortcut Command+Shift+D is already in use by another app or by the OS.").waitFor();

    const help = main.page.getByRole("region", { name: "Shortcut setup help" });
    await help.getByText("Shortcut setup help (macOS)").waitFor();
    expect(await help.locator("li").allTextContents()).toEqual([
      "Keep Vantrel running (it can be in the tray/background).",
      "If the shortcut does not trigger, check System Settings > Keyboard > Keyboard Shortcuts for conflicts.",
      "If you use auto-paste, grant Accessibility permission in System Settings > Privacy & Security > Accessibility.",
    ]);
    await help.getByRole("button", { name: "Keyboard Shortcuts" }).click();
    await help.getByRole("button", { name: "Accessibility" }).click();
    await expect.poll(() => fake.callsOf("open_system_settings_section_command").map((c) => c.args)).toEqual([
      { section: "macos_keyboard_shortcuts" },
      { section: "macos_privacy_accessibility" },
    ]);

    await main.page.getByRole("button", { name: "Dismiss Help" }).click();
    expect(await help.count()).toBe(0);
    expect(await main.page.getByRole("button", { name: "Fix Shortcuts" }).count()).toBe(0);
    // Re-registering shows the help again; a success clears the badges.
    fake.on("configure_native_shortcuts_command", () => ({
      video: { registered: true, error: null },
      voice: { registered: false, error: "Unsupported key" },
    }));
    await main.page.getByRole("button", { name: "Re-register Shortcuts" }).click();
    await panel("voice").getByText("Unsupported key").waitFor();
    expect(await panel("video").getByText("Ready").count()).toBe(1);
    await main.page.getByRole("button", { name: "Fix Shortcuts" }).waitFor();
    await main.page.getByRole("button", { name: "Reset to Defaults" }).click();
    await expect.poll(() => fake.callsOf("configure_native_shortcuts_command").length).toBeGreaterThan(2);
  });

  it("shows what a registration that answered late did, once it has run, for the shortcuts stored now", async () => {
    const fake = returningUser({ state: settingsState() });
    fake.fail("configure_native_shortcuts_command", "The shortcut service did not answer in time.");
    ({ host, main } = await browser.start(fake, { platform: LINUX }));
    await expect.poll(() => panel("video").getByText("Issue").count()).toBe(1);
    await expect.poll(() => panel("voice").getByText("Issue").count()).toBe(1);
    const ran = (video: string, voice: string) => ({
      videoShortcut: video,
      voiceShortcut: voice,
      video: { registered: true, error: null },
      voice: { registered: true, error: null },
    });
    // One for other shortcuts changes nothing; one for the stored ones shows them registered.
    await fake.emitNative("native_shortcut_registration_event", ran("Control+Alt+8", "Control+Alt+1"));
    await settleReplies(main.page);
    expect(await panel("video").getByText("Issue").count()).toBe(1);
    await fake.emitNative("native_shortcut_registration_event", ran("Control+Shift+R", "Control+Shift+D"));
    await expect.poll(() => panel("video").getByText("Ready").count()).toBe(1);
    await expect.poll(() => panel("voice").getByText("Ready").count()).toBe(1);
    expect(await main.page.getByRole("button", { name: "Fix Shortcuts" }).count()).toBe(0);
  });

  it.each([
    ["Linux", LINUX, "Control", []],
    ["Windows", "Win32", "Control", ["windows_keyboard", "windows_privacy_microphone", "windows_privacy_screen_capture"]],
  ])("shows the %s help with its settings links", async (os, platform, modifier, sections) => {
    const fake = returningUser({ state: settingsState() });
    fake.fail("configure_native_shortcuts_command", "X11 grab failed");
    fake.fail("open_system_settings_section_command", "Unsupported settings section", "VALIDATION_ERROR");
    ({ host, main } = await browser.start(fake, { platform }));
    const help = main.page.getByRole("region", { name: "Shortcut setup help" });
    await help.getByText(`Shortcut setup help (${os})`).waitFor();
    await panel("video").getByText(`Could not register shortcut ${modifier}+Shift+R: X11 grab failed`).waitFor();
    const buttons = help.getByRole("button");
    expect(await buttons.allTextContents()).toEqual(
      sections.length === 0 ? [] : ["Keyboard", "Microphone Privacy", "Screen Capture Privacy"],
    );
    for (let i = 0; i < sections.length; i += 1) await buttons.nth(i).click();
    await expect.poll(() => fake.callsOf("open_system_settings_section_command").map((c) => (c.args as { section: string }).section)).toEqual(sections);
    if (sections.length > 0) {
      await expect.poll(() => main.console.filter((m) => m.text().includes("Failed to open system settings section")).length).toBe(3);
    }
  });

  it("asks for the keystroke permission of a modifier-only dictation shortcut when it is pressed", async () => {
    const fake = returningUser({ state: settingsState({ videoShortcut: "Command+Shift+R", voiceShortcut: "Command" }) });
    fake.on("configure_native_shortcuts_command", () => ({
      video: { registered: true, error: null },
      voice: { registered: false, error: "Accessibility permission is required for modifier-only shortcuts" },
    }));
    await launch(fake, MAC, true);
    await panel("voice").getByText("Issue").waitFor();
    await settleReplies(main.page);
    const asked = () => configured(fake).filter((args) => (args as { requestAccessibilityPermission: boolean }).requestAccessibilityPermission).length;
    expect(asked()).toBe(0);
    await main.page.getByRole("heading", { name: "Settings" }).click();
    await main.page.keyboard.press("Meta");
    await expect.poll(asked).toBe(1);
    // A second press within 800 ms asks nothing more; a press with another modifier neither.
    await main.page.keyboard.press("Meta");
    await main.page.keyboard.press("Shift+Meta");
    await main.page.clock.runFor(800);
    await settleReplies(main.page);
    expect(asked()).toBe(1);
    await main.page.keyboard.press("Meta");
    await expect.poll(asked).toBe(2);
    // Re-registering while the permission is missing asks for it too.
    await main.page.getByRole("button", { name: "Re-register Shortcuts" }).click();
    await expect.poll(asked).toBe(3);
    await main.page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: "Voice" }).click();
    await main.page.getByText("Requesting macOS keystroke access for modifier-only shortcut...").waitFor();
  });

  it("toggles a screen recording once for two video shortcut events 100 ms apart", async () => {
    const fake = returningUser({ state: settingsState() });
    await launch(fake, MAC, true, REFUSED_SCREEN_CAPTURE);
    const starts = () => fake.emitted.filter((e) => e.event === "recording-start-failed").length;
    const toggle = () => fake.emitNative("native_shortcut_action_event", { action: "video_toggle" });
    await toggle();
    await main.page.clock.runFor(100);
    await toggle();
    await settleReplies(main.page);
    await expect.poll(starts).toBe(1);
    await main.page.clock.runFor(300);
    await toggle();
    await expect.poll(starts).toBe(2);
    // While a shortcut field captures keys, the action is ignored.
    await field("video").focus();
    await main.page.clock.runFor(300);
    await toggle();
    await settleReplies(main.page);
    expect(starts()).toBe(2);
    await main.page.keyboard.press("Escape");
    // While dictation records, the action only says why nothing happens.
    await fake.emitNative("native_dictation_event", { eventType: "started", startedAt: null });
    await main.page.getByTestId("dictation-button").getByText(/^Stop Dictation/).waitFor();
    await main.page.clock.runFor(300);
    await toggle();
    await fake.emitNative("native_dictation_event", { eventType: "stopped", message: null });
    await settleReplies(main.page);
    expect(starts()).toBe(2);
  });
});
