// Where things stand on screen, in headless Chromium at the widths a user runs the window at:
// the header while a recording or a dictation runs, the dictation notice over Studio, the
// Recordings search field and the shortcut capture field's hint. Every check is made by
// position, as a pointer meets the page.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { BrowserHost, PageWatch } from "./support/host";
import { advance, LINUX, MAC, returningUser, settleReplies, STORED_VOICE_PREFERENCES, T0 } from "./support/flows";
import { emittedOf, recordingFake, startRecordingPage, MEDIA_ARGS } from "./support/recording-host";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

const HEIGHT = 800;

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The header as the user sees it: its height, its title's lines and the controls that leave the window. */
function headerGeometry(page: Page) {
  return page.evaluate(() => {
    const header = document.querySelector<HTMLElement>('[data-testid="shell-header"]')!;
    const title = header.querySelector("h1")!;
    const lineHeight = parseFloat(getComputedStyle(title).lineHeight);
    const controls = [...header.querySelectorAll<HTMLElement>("button, [data-variant]")];
    const outside = controls
      .filter((control) => {
        const r = control.getBoundingClientRect();
        return r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight;
      })
      .map((control) => control.textContent);
    return {
      height: header.getBoundingClientRect().height,
      titleLines: Math.round(title.getBoundingClientRect().height / lineHeight),
      titleCut: (title.firstElementChild ?? title).scrollWidth > (title.firstElementChild ?? title).clientWidth,
      outside,
      sideways: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
}

/** The button under a point, as a click there would find it. */
function buttonAt(page: Page, point: { x: number; y: number }) {
  return page.evaluate(({ x, y }) => {
    const hit = document.elementFromPoint(x, y)?.closest("button");
    return hit ? (hit.getAttribute("data-testid") ?? hit.getAttribute("aria-label") ?? hit.textContent) : null;
  }, point);
}

const centreOf = (box: Box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });

const RECORDING_STATE = (paths: string[]) => ({
  version: 4,
  activeView: "studio",
  preferences: {},
  recordings: paths.map((path, i) => ({ path, durationMs: 5_000 + i, frameRate: 5, fileSizeBytes: 1_000_000, createdAt: T0 - 60_000 * (i + 1), attempts: [] })),
  selectedPath: paths[0] ?? null,
  voiceItems: [],
  selectedVoiceId: null,
  voicePreferences: STORED_VOICE_PREFERENCES,
});

describe.runIf(PAGE_BUILD_PRESENT)("shell layout", () => {
  // Local-file URLs of the preview are the program's asset scheme, which the browser lacks.
  const browser = browserSuite({ expectedOutside: assetRequest });
  let host: BrowserHost | undefined;
  let main: PageWatch;

  const dictationEvent = (payload: Record<string, unknown>) =>
    host!.fake.emitNative("native_dictation_event", { startedAt: null, durationMs: null, text: null, message: null, ...payload });

  // Everything the header can hold at once: "Fix Shortcuts" (a shortcut is taken), the sign-in
  // badge (below the sidebar's width), and while recording "Cancel", the low-disk badge and the
  // longer Stop label.
  it.each([640, 700, 760, 800, 1400])(
    "keeps the header's title whole, its height and its controls in the window at %i px, idle, dictating and recording",
    async (width) => {
      const fake = recordingFake();
      fake.fail("configure_native_shortcuts_command", "HotKey already registered: Control+Shift+R");
      fake.reply("get_disk_space_command", { availableBytes: 300 * 1024 ** 2 });
      fake.reply("start_native_dictation_command", null);
      fake.reply("stop_native_dictation_command", null);
      fake.reply("vantrel_set_clipboard_text_command", null);
      fake.reply("vantrel_try_paste_command", null);
      host = await browser.launch(fake, MEDIA_ARGS);
      main = await startRecordingPage(host);
      await main.page.setViewportSize({ width, height: HEIGHT });
      await main.page.getByRole("button", { name: "Fix Shortcuts" }).waitFor();
      await settleReplies(main.page);

      const idle = await headerGeometry(main.page);
      expect(idle).toMatchObject({ titleLines: 1, titleCut: false, outside: [], sideways: false });
      const recordButton = main.page.getByTestId("screen-recording-button");
      const dictationButton = main.page.getByTestId("dictation-button");
      const idleRecord = (await recordButton.boundingBox())!;
      const idleDictation = (await dictationButton.boundingBox())!;

      const expectHeldTogether = async (state: string) => {
        const now = await headerGeometry(main.page);
        expect({ state, ...now, tall: now.height > idle.height * 1.5 }).toEqual({
          state,
          height: now.height,
          titleLines: 1,
          titleCut: false,
          outside: [],
          sideways: false,
          tall: false,
        });
      };

      // Dictating: the second click where Start Dictation was stops it.
      await main.page.mouse.click(centreOf(idleDictation).x, centreOf(idleDictation).y);
      await expect.poll(() => fake.callsOf("start_native_dictation_command").length).toBe(1);
      await dictationEvent({ eventType: "started", startedAt: T0 });
      await advance(main.page, 3_000, 250);
      await expect.poll(() => dictationButton.textContent()).toBe("Stop Dictation (0:03)");
      await expectHeldTogether("dictating");
      expect(await buttonAt(main.page, centreOf(idleDictation))).toBe("dictation-button");
      const running = (await dictationButton.boundingBox())!;
      expect(running.x + running.width).toBeCloseTo(idleDictation.x + idleDictation.width, 0);
      expect(running.y).toBeCloseTo(idleDictation.y, 0);
      await main.page.mouse.click(centreOf(idleDictation).x, centreOf(idleDictation).y);
      await expect.poll(() => fake.callsOf("stop_native_dictation_command").length).toBe(1);
      await dictationEvent({ eventType: "processing" });
      await expect.poll(() => dictationButton.textContent()).toBe("Transcribing...");
      await expectHeldTogether("transcribing");
      await dictationEvent({ eventType: "stopped", message: "Recording too short. Try speaking longer." });
      await main.page.getByRole("button", { name: "Start Recording" }).and(main.page.locator(":enabled")).waitFor();

      // Recording: the second click where Start Recording was stops it.
      await main.page.mouse.click(centreOf(idleRecord).x, centreOf(idleRecord).y);
      await main.page.getByRole("button", { name: /^Stop Recording \(/ }).waitFor();
      await advance(main.page, 10_500, 250);
      await main.page.getByTestId("low-disk-badge").waitFor();
      await main.page.getByRole("button", { name: "Cancel recording" }).waitFor();
      await expectHeldTogether("recording");
      expect(await buttonAt(main.page, centreOf(idleRecord))).toBe("screen-recording-button");
      expect(await recordButton.textContent()).toMatch(/^Stop Recording \(\d+:\d\d\)$/);
      const stop = (await recordButton.boundingBox())!;
      expect(stop.x + stop.width).toBeCloseTo(idleRecord.x + idleRecord.width, 0);
      expect(stop.y).toBeCloseTo(idleRecord.y, 0);
      await main.page.mouse.click(centreOf(idleRecord).x, centreOf(idleRecord).y);
      await expect.poll(() => emittedOf(fake, "vantrel:recording-stopped").length).toBe(1);
      await main.page.getByRole("button", { name: "Start Recording" }).waitFor();
      await expectHeldTogether("after the recording");
    },
  );

  // Below the medium layout the buttons have a row of their own: the longer Stop label, "Cancel"
  // and the low-disk badge of a running recording take room that was kept for them.
  it.each([640, 660, 680])("moves nothing in the header or the view when a recording starts at %i px", async (width) => {
    const fake = recordingFake();
    fake.fail("configure_native_shortcuts_command", "HotKey already registered: Control+Shift+R");
    fake.reply("get_disk_space_command", { availableBytes: 300 * 1024 ** 2 });
    host = await browser.launch(fake, MEDIA_ARGS);
    main = await startRecordingPage(host);
    await main.page.setViewportSize({ width, height: HEIGHT });
    await main.page.getByRole("button", { name: "Fix Shortcuts" }).waitFor();
    await settleReplies(main.page);
    const places = () =>
      main.page.evaluate(() => {
        const at = (element: Element | null | undefined) => {
          const r = element?.getBoundingClientRect();
          return r ? { x: Math.round(r.x), y: Math.round(r.y), height: Math.round(r.height) } : null;
        };
        const header = document.querySelector('[data-testid="shell-header"]');
        return {
          header: at(header),
          title: at(header?.querySelector("h1")),
          signIn: at([...(header?.querySelectorAll("[data-variant]") ?? [])].find((e) => e.textContent === "Authenticated")),
          fixShortcuts: at([...(header?.querySelectorAll("button") ?? [])].find((e) => e.textContent === "Fix Shortcuts")),
          main: at(document.querySelector("main")),
        };
      });
    const idle = await places();
    expect(idle.signIn).not.toBeNull();

    await main.page.getByRole("button", { name: "Start Recording" }).click();
    await main.page.getByRole("button", { name: "Cancel recording" }).waitFor();
    expect(await places()).toEqual(idle);
    await advance(main.page, 10_500, 250);
    await main.page.getByTestId("low-disk-badge").waitFor();
    expect(await places()).toEqual(idle);
    expect((await headerGeometry(main.page)).outside).toEqual([]);

    await main.page.getByRole("button", { name: /^Stop Recording \(/ }).click();
    await main.page.getByRole("button", { name: "Start Recording" }).waitFor();
    expect(await places()).toEqual(idle);
  });

  // "Delete recording" asks nothing: a click made while the list moves would remove another entry.
  it.each([1400, 700])("leaves the Recordings list where it is when the dictation notice comes and goes at %i px", async (width) => {
    const paths = ["/videos/a.webm", "/videos/b.webm", "/videos/c.webm"];
    const fake = returningUser({ state: RECORDING_STATE(paths) });
    fake.reply("vantrel_set_clipboard_text_command", null);
    fake.reply("vantrel_try_paste_command", null);
    ({ host, main } = await browser.start(fake, { pausedClock: true, width }));
    await main.page.getByRole("heading", { name: "Studio", exact: true }).waitFor();
    await expect.poll(() => main.page.getByRole("button", { name: "Delete recording", exact: true }).count()).toBe(3);
    await settleReplies(main.page);

    const deleteButtons = () =>
      main.page.evaluate(() =>
        [...document.querySelectorAll('button[aria-label="Delete recording"]')].map((button) => {
          const r = button.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest("button");
          return { x: r.x, y: r.y, reachable: hit === button };
        }),
      );
    const before = await deleteButtons();
    expect(before.map((b) => b.reachable)).toEqual([true, true, true]);

    await dictationEvent({ eventType: "transcribed", text: "A note", durationMs: 900 });
    const notice = main.page.getByTestId("dictation-notice");
    await notice.getByText("Transcript ready.", { exact: true }).waitFor();
    expect(await deleteButtons()).toEqual(before);
    // The notice lies inside the window, over the view rather than above it.
    const box = (await notice.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(HEIGHT);
    expect(box.x + box.width).toBeLessThanOrEqual(width);

    await advance(main.page, 4_000, 500);
    expect(await notice.count()).toBe(0);
    expect(await deleteButtons()).toEqual(before);
  });

  // At these widths the Recordings card stands beside the selected recording.
  it.each([
    [1280, LINUX, "Search recordings... (Ctrl+K)"],
    [1400, LINUX, "Search recordings... (Ctrl+K)"],
    [1920, LINUX, "Search recordings... (Ctrl+K)"],
    [1400, MAC, "Search recordings... (⌘K)"],
  ])("shows the whole search placeholder at %i px (%s)", async (width, platform, placeholder) => {
    const fake = returningUser({ state: RECORDING_STATE(["/videos/a.webm"]) });
    ({ host, main } = await browser.start(fake, { platform, width }));
    const search = main.page.getByRole("textbox", { name: "Search recordings" });
    await search.waitFor();
    expect(await search.getAttribute("placeholder")).toBe(placeholder);
    const layout = await main.page.evaluate(() => {
      const input = document.querySelector<HTMLInputElement>('input[aria-label="Search recordings"]')!;
      const cards = document.querySelector('[data-view="studio"]')!.children;
      const left = cards[0]!.getBoundingClientRect();
      const right = cards[1]!.getBoundingClientRect();
      // The placeholder's text typed into the field: it fits when the field need not scroll.
      input.value = input.placeholder;
      const cut = input.scrollWidth > input.clientWidth;
      input.value = "";
      return { sideBySide: right.left >= left.right && right.top === left.top, cut };
    });
    expect(layout).toEqual({ sideBySide: true, cut: false });
  });

  it.each([640, 800, 1400])("keeps what is under a shortcut field in its place when capture starts and ends at %i px", async (width) => {
    const fake = returningUser({ state: { ...RECORDING_STATE([]), activeView: "settings" } });
    ({ host, main } = await browser.start(fake, { platform: MAC, width }));
    await main.page.getByRole("heading", { name: "Settings" }).waitFor();
    await expect.poll(() => fake.callsOf("configure_native_shortcuts_command").length).toBeGreaterThan(0);
    await settleReplies(main.page);
    const hint = main.page.getByText("Tip: press your shortcut now. Release the final key to apply. Press Esc to cancel.");
    // Measured from the top of the first panel: focusing a field may scroll the view to it.
    const below = async () => {
      const top = (await main.page.getByTestId("shortcut-video").boundingBox())!.y;
      return {
        voicePanel: (await main.page.getByTestId("shortcut-voice").boundingBox())!.y - top,
        reregister: (await main.page.getByRole("button", { name: "Re-register Shortcuts" }).boundingBox())!.y - top,
      };
    };
    const before = await below();
    expect(await hint.filter({ visible: true }).count()).toBe(0);

    for (const kind of ["video", "voice"] as const) {
      await main.page.getByTestId(`shortcut-${kind}`).getByRole("textbox").focus();
      await main.page.getByTestId(`shortcut-${kind}`).getByText(/^Tip: press your shortcut now/).waitFor();
      expect(await below()).toEqual(before);
      await main.page.keyboard.press("Escape");
      await expect.poll(() => hint.filter({ visible: true }).count()).toBe(0);
      expect(await below()).toEqual(before);
    }
  });
});
