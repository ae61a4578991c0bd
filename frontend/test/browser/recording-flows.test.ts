// Screen recording in the built page: Chromium's real MediaRecorder on a canvas stream, the raw
// appends reaching the fake native side, the HUD window, the endings and Studio's entry.
import path from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandFailure, serializableError, type FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { advance, makeToken, USER } from "./support/flows";
import {
  appendsOf,
  commandOrder,
  cutPiece,
  emittedOf,
  endScreenTrack,
  MEDIA_ARGS,
  pieceSizes,
  recordingFake,
  releaseScreen,
  startRecordingPage,
  VIDEO_DIR,
  waitForActivationToLapse,
  WEBM_MAGIC,
  type MediaOptions,
} from "./support/recording-host";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

const NOTHING_RECORDED = "Recording stopped before anything was recorded.";

const HUD_DEFINITION = {
  label: "hud",
  url: "index.html#hud",
  width: 188,
  height: 44,
  decorations: false,
  transparent: true,
  alwaysOnTop: true,
  resizable: false,
  shadow: false,
  skipTaskbar: true,
  focus: false,
  visible: false,
  x: 1312,
  y: 914,
};

describe.runIf(PAGE_BUILD_PRESENT)("screen recording", () => {
  // Local-file URLs of the preview are the program's asset scheme, which the browser lacks.
  const browser = browserSuite({ expectedOutside: assetRequest });
  let host: BrowserHost | undefined;
  let main: PageWatch;

  async function launch(fake: FakeNative, media: MediaOptions = {}) {
    host = await browser.launch(fake, MEDIA_ARGS);
    main = await startRecordingPage(host, media);
  }

  const button = () => main.page.getByTestId("screen-recording-button");
  const status = () => main.page.getByTestId("studio-status");
  const recordingNow = (page: Page) => page.getByRole("button", { name: /^Stop Recording \(/ }).waitFor();

  async function startByClick(fake: FakeNative) {
    await button().click();
    await recordingNow(main.page);
    await expect.poll(() => emittedOf(fake, "vantrel:recording-started").length).toBe(1);
  }

  // Records a piece and stops; the stop's re-mux is held until the returned function is called.
  async function stopWithTheRemuxHeld(fake: FakeNative): Promise<() => void> {
    let remuxed: () => void = () => {};
    fake.on("remux_video_command", () => new Promise<null>((resolve) => (remuxed = () => resolve(null))));
    await launch(fake);
    await startByClick(fake);
    await cutPiece(main.page);
    await button().click();
    await expect.poll(() => fake.callsOf("remux_video_command").length).toBe(1);
    return () => remuxed();
  }

  async function waitForEnding(fake: FakeNative) {
    await expect.poll(() => emittedOf(fake, "vantrel:recording-stopped").length).toBe(1);
    await main.page.getByRole("button", { name: "Start Recording" }).waitFor();
  }

  it("records into the file in pieces, re-muxes after the last append and hands the recording to Studio", async () => {
    const fake = recordingFake();
    await launch(fake);
    await startByClick(fake);

    const [request] = fake.callsOf("create_unique_filepath_command").map((c) => c.args as Record<string, unknown>);
    expect(request).toEqual({
      requestId: expect.stringMatching(/^screen-recording-\d+$/),
      sessionName: "screen-recordings",
      extension: "webm",
      targetDirName: "videos",
      projectDirectory: null,
    });
    const filePath = `${VIDEO_DIR}/${String(request.requestId)}-1.webm`;
    expect(fake.callsOf("plugin:event|emit").map((c) => c.args)).toContainEqual({
      event: "vantrel:recording-started",
      payload: { filePath, frameRate: 5, startTime: expect.any(Number) },
    });
    const constraints = await main.page.evaluate(() => (window as unknown as { __display: { constraints: unknown[] } }).__display.constraints);
    expect(constraints).toEqual([
      { video: { frameRate: { ideal: 5, max: 5 }, width: { ideal: 1920, max: 2560 }, height: { ideal: 1080, max: 1440 } }, audio: false },
    ]);
    // The fake microphone's track is recorded beside the screen's.
    expect(
      await main.page.evaluate(() => (window as unknown as { __recorders: MediaRecorder[] }).__recorders[0].stream.getTracks().map((t) => t.kind).sort()),
    ).toEqual(["audio", "video"]);

    // The HUD window: created once with its definition, placed and shown; its page is synced.
    await expect.poll(() => fake.windows.get("hud")?.visible).toBe(true);
    expect(fake.windows.get("hud")!.options).toEqual(HUD_DEFINITION);
    expect(fake.windows.get("hud")!.position).toEqual({ x: 1312, y: 914 });
    expect(fake.callsOf("plugin:webview|create_webview_window")).toHaveLength(1);
    const hud = host!.pages.get("hud")!;
    await hud.page.getByRole("button", { name: "Stop recording" }).and(hud.page.locator(":enabled")).waitFor();

    for (let piece = 1; piece <= 2; piece += 1) {
      await cutPiece(main.page);
      await expect.poll(() => appendsOf(fake).length).toBe(piece);
    }
    await button().click();
    await waitForEnding(fake);

    const appends = appendsOf(fake);
    expect(appends.length).toBeGreaterThanOrEqual(3);
    expect([...appends[0].body.slice(0, 4)]).toEqual(WEBM_MAGIC);
    expect(appends.map((a) => a.body.length)).toEqual(await pieceSizes(main.page));
    for (const append of appends) {
      expect(append.headers["x-file-path"]).toBe(encodeURIComponent(filePath));
      expect(append.headers["content-type"]).toBe("application/octet-stream");
    }
    const order = commandOrder(fake, ["append_binary_file_raw_command", "remux_video_command"]);
    expect(order.at(-1)).toBe("remux_video_command");
    expect(order.filter((cmd) => cmd === "remux_video_command")).toHaveLength(1);
    expect(fake.callsOf("remux_video_command").map((c) => c.args)).toEqual([{ path: filePath }]);

    const written = appends.reduce((sum, a) => sum + a.body.length, 0);
    expect(emittedOf(fake, "recording-finished")).toEqual([{ path: filePath, durationMs: 0, frameRate: 5, fileSizeBytes: written }]);
    expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual([{ reason: "user", path: filePath }]);

    // Studio: the entry, selected, and the automatic analysis with the default prompt.
    const entry = main.page.getByTestId("recording-entry");
    await entry.waitFor();
    expect(await entry.getAttribute("data-selected")).toBe("true");
    expect(await entry.textContent()).toContain(path.basename(filePath));
    await expect.poll(() => fake.callsOf("vantrel_analyze_video_command").map((c) => c.args)).toEqual([
      { videoPath: filePath, prompt: "Analyze this recording.", durationMs: 0, framerate: 5, model: null, temperature: null, systemPrompt: null },
    ]);
    await main.page.getByRole("textbox", { name: "Analysis result" }).waitFor();
    expect(await main.page.getByRole("textbox", { name: "Analysis result" }).inputValue()).toBe("The user edits a spreadsheet.");

    // After the ending the HUD is hidden and told so.
    await expect.poll(() => fake.windows.get("hud")?.visible).toBe(false);
    expect(fake.emitted.filter((e) => e.event === "vantrel:hud-sync" && e.target === "hud").at(-1)?.payload).toEqual({
      isRecording: false,
      startTime: null,
    });
  });

  it("shows Start Recording disabled, finishing, until the stopped recording is finished", async () => {
    const fake = recordingFake();
    // The ending waits for the re-mux: the button tells so and takes no start.
    const remuxed = await stopWithTheRemuxHeld(fake);
    await main.page.getByRole("button", { name: "Finishing Recording..." }).and(main.page.locator(":disabled")).waitFor();
    expect(await button().getAttribute("aria-busy")).toBe("true");
    expect(await button().getAttribute("data-status")).toBe("stopping");
    await button().click({ force: true });
    expect(await main.page.getByRole("button", { name: "Start Recording" }).count()).toBe(0);
    expect(fake.callsOf("create_unique_filepath_command")).toHaveLength(1);

    remuxed();
    await waitForEnding(fake);
    const start = main.page.getByRole("button", { name: "Start Recording" });
    expect(await start.isEnabled()).toBe(true);
    expect(await button().getAttribute("data-status")).toBe("idle");
    // Now a start is taken.
    await start.click();
    await recordingNow(main.page);
    await expect.poll(() => fake.callsOf("create_unique_filepath_command").length).toBe(2);
  });

  // Found by position, as a user clicks twice at one spot: whatever the header shows while the
  // recording runs (Cancel, the longer Stop label), the idle Start button's centre is on Stop.
  it.each([1400, 1200, 800])("takes a second click where Start Recording was as Stop at %i px, and lists the recording", async (width) => {
    const fake = recordingFake();
    await launch(fake);
    await main.page.setViewportSize({ width, height: 800 });
    const idle = (await button().boundingBox())!;
    const centre = { x: idle.x + idle.width / 2, y: idle.y + idle.height / 2 };
    const buttonAt = () =>
      main.page.evaluate(({ x, y }) => {
        const hit = document.elementFromPoint(x, y)?.closest("button");
        return hit ? { name: hit.getAttribute("aria-label") ?? hit.textContent, testId: hit.getAttribute("data-testid") } : null;
      }, centre);
    expect(await buttonAt()).toEqual({ name: "Start Recording", testId: "screen-recording-button" });

    await main.page.mouse.click(centre.x, centre.y);
    await recordingNow(main.page);
    await advance(main.page, 7_000, 250);
    // The running time counts from the recorder's start, which a busy machine may reach late.
    expect(await buttonAt()).toEqual({ name: expect.stringMatching(/^Stop Recording \(\d+:\d\d\)$/), testId: "screen-recording-button" });
    // Cancel stands before it; the recording button kept its right edge and its row.
    const cancel = (await main.page.getByRole("button", { name: "Cancel recording" }).boundingBox())!;
    const running = (await button().boundingBox())!;
    expect(cancel.x + cancel.width).toBeLessThanOrEqual(running.x);
    expect(running.x + running.width).toBeCloseTo(idle.x + idle.width, 0);
    expect(running.y).toBeCloseTo(idle.y, 0);

    await cutPiece(main.page);
    await expect.poll(() => appendsOf(fake).length).toBeGreaterThan(0);
    await main.page.mouse.click(centre.x, centre.y);
    await waitForEnding(fake);
    expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual([{ reason: "user", path: expect.stringContaining(VIDEO_DIR) }]);
    expect(emittedOf(fake, "recording-cancelled")).toEqual([]);
    expect(fake.callsOf("delete_file_command")).toEqual([]);
    await main.page.getByTestId("recording-entry").waitFor();
    expect(await buttonAt()).toEqual({ name: "Start Recording", testId: "screen-recording-button" });
  });

  it("lists a recording whose re-mux took long as just made, never as made in the future", async () => {
    const fake = recordingFake();
    const remuxed = await stopWithTheRemuxHeld(fake);
    // 24 s between two ticks of the idle clock (every 30 s), which restarted at the stop.
    await main.page.clock.runFor(24_000);
    remuxed();
    await waitForEnding(fake);
    const entry = main.page.getByTestId("recording-entry");
    await entry.waitFor();
    expect(await entry.textContent()).toContain("just now");
    expect(await entry.textContent()).not.toContain("from now");
  });

  it("stops from the HUD's button through the native stop request", async () => {
    const fake = recordingFake();
    await launch(fake);
    await startByClick(fake);
    await expect.poll(() => host!.pages.has("hud")).toBe(true);
    const hud = host!.pages.get("hud")!;
    const stop = hud.page.getByRole("button", { name: "Stop recording" });
    await stop.and(hud.page.locator(":enabled")).waitFor();
    expect(await hud.page.getByText("REC").count()).toBe(1);
    await cutPiece(main.page);
    await expect.poll(() => appendsOf(fake).length).toBe(1);
    await stop.click();
    await waitForEnding(fake);
    expect(fake.callsOf("stop_screen_recording").map((c) => [c.window, c.args])).toEqual([["hud", {}]]);
    expect(emittedOf(fake, "recording-finished")).toHaveLength(1);
    await hud.page.getByRole("button", { name: "Stop recording" }).and(hud.page.locator(":disabled")).waitFor();
    expect(await hud.page.getByTestId("hud-time").textContent()).toBe("0:00");
  });

  describe("the endings", () => {
    const failing = (message: string) => ({ at: 2, error: serializableError("FILE_SYSTEM_ERROR", message) });

    it("ends as failed after a failed append, with nothing appended after it", async () => {
      const fake = recordingFake({ failAppend: failing("File system error: No space left on device") });
      await launch(fake);
      await startByClick(fake);
      await cutPiece(main.page);
      await expect.poll(() => appendsOf(fake).length).toBe(1);
      await cutPiece(main.page);
      await waitForEnding(fake);
      const path = (emittedOf(fake, "recording-failed")[0] as { path: string }).path;
      expect(emittedOf(fake, "recording-failed")).toEqual([{ path, reason: "error", message: "File system error: No space left on device" }]);
      // The first piece is written, the second failed; the recorder's last piece never went out.
      expect(appendsOf(fake)).toHaveLength(2);
      expect(commandOrder(fake, ["append_binary_file_raw_command", "remux_video_command"]).at(-1)).toBe("remux_video_command");
      expect(await status().textContent()).toBe("File system error: No space left on device");
      expect(emittedOf(fake, "recording-finished")).toEqual([]);
      expect(await main.page.getByTestId("recording-entry").count()).toBe(0);
    });

    it.each([
      ["before 3 s", 500, "recording-failed", "Screen capture ended unexpectedly."],
      ["after 3 s", 3_000, "recording-finished", null],
    ])("ends when the screen's track ends %s", async (_name, ms, event, shown) => {
      const fake = recordingFake();
      await launch(fake);
      await startByClick(fake);
      await main.page.clock.runFor(ms);
      await endScreenTrack(main.page);
      await waitForEnding(fake);
      expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual([{ reason: "source-ended", path: expect.stringContaining(VIDEO_DIR) }]);
      const payload = emittedOf(fake, event)[0] as Record<string, unknown>;
      if (event === "recording-failed") {
        expect(payload).toEqual({ path: expect.any(String), reason: "source-ended", message: "Screen capture ended unexpectedly." });
        expect(await status().textContent()).toBe(shown);
      } else {
        expect(payload).toMatchObject({ durationMs: 3_000, fileSizeBytes: expect.any(Number) });
        expect(payload.fileSizeBytes as number).toBeGreaterThan(0);
        await main.page.getByTestId("recording-entry").waitFor();
      }
    });

    it("deletes a cancelled recording's file", async () => {
      const fake = recordingFake();
      await launch(fake);
      await startByClick(fake);
      await main.page.getByRole("button", { name: "Cancel recording" }).click();
      await waitForEnding(fake);
      const [created] = fake.callsOf("create_unique_filepath_command");
      expect(created).toBeDefined();
      const filePath = (emittedOf(fake, "vantrel:recording-started")[0] as { filePath: string }).filePath;
      expect(fake.callsOf("delete_file_command").map((c) => c.args)).toEqual([{ path: filePath, projectDirectory: null }]);
      expect(emittedOf(fake, "recording-cancelled")).toEqual([{}]);
      expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual([{ reason: "cancelled" }]);
      expect(fake.callsOf("remux_video_command")).toEqual([]);
      expect(await status().textContent()).toBe("Recording canceled.");
    });

    it("stops at once a recording cancelled while the screen was being chosen", async () => {
      const fake = recordingFake();
      await launch(fake, { holdScreen: true });
      await button().click();
      await main.page.getByRole("button", { name: "Cancel recording" }).click();
      await releaseScreen(main.page);
      await waitForEnding(fake);
      expect(emittedOf(fake, "recording-cancelled")).toEqual([{}]);
      expect(fake.callsOf("delete_file_command")).toHaveLength(1);
      expect(emittedOf(fake, "recording-finished")).toEqual([]);
      // The screen is no longer captured.
      expect(
        await main.page.evaluate(() =>
          (window as unknown as { __display: { streams: MediaStream[] } }).__display.streams[0].getTracks().map((t) => t.readyState),
        ),
      ).toEqual(["ended"]);
      expect(await main.page.evaluate(() => (window as unknown as { __recorders: MediaRecorder[] }).__recorders[0].state)).toBe("inactive");
    });

    it("records without sound when the microphone is refused", async () => {
      const fake = recordingFake();
      await launch(fake, { microphoneRefused: true });
      await startByClick(fake);
      expect(
        await main.page.evaluate(() => (window as unknown as { __recorders: MediaRecorder[] }).__recorders[0].stream.getTracks().map((t) => t.kind)),
      ).toEqual(["video"]);
      await cutPiece(main.page);
      await expect.poll(() => appendsOf(fake).length).toBe(1);
      await button().click();
      await waitForEnding(fake);
      expect(emittedOf(fake, "recording-finished")).toHaveLength(1);
      expect(main.console.map((m) => m.text())).toContainEqual(expect.stringContaining("Failed to access microphone, proceeding with screen audio only:"));
    });

    it("ends a stop before anything was recorded as a start called off: no entry, no re-mux, no analysis", async () => {
      const fake = recordingFake();
      await launch(fake, { nothingEncoded: true });
      await startByClick(fake);
      await button().click();
      await waitForEnding(fake);
      // The recorder did hand over its last piece, empty.
      expect(await main.page.evaluate(() => (window as unknown as { __pieceSizes: number[] }).__pieceSizes.length)).toBeGreaterThan(0);
      expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual([{ reason: "cancelled" }]);
      expect(emittedOf(fake, "recording-start-failed")).toEqual([{ message: NOTHING_RECORDED }]);
      expect(emittedOf(fake, "recording-finished")).toEqual([]);
      expect(emittedOf(fake, "recording-failed")).toEqual([]);
      expect(appendsOf(fake)).toEqual([]);
      // No file was begun: nothing to re-mux or delete.
      expect(fake.callsOf("remux_video_command")).toEqual([]);
      expect(fake.callsOf("delete_file_command")).toEqual([]);
      await status().waitFor();
      expect(await status().textContent()).toBe(NOTHING_RECORDED);
      expect(await main.page.getByTestId("recording-entry").count()).toBe(0);
      expect(fake.callsOf("vantrel_analyze_video_command")).toEqual([]);
      // A start is taken again at once.
      await button().click();
      await recordingNow(main.page);
    });

    it("takes quick start and stop clicks without leaving an entry or an analysis behind", async () => {
      const fake = recordingFake();
      await launch(fake, { nothingEncoded: true });
      // Ten clicks in a row; those that land while a start or an ending runs are not taken.
      for (let click = 0; click < 10; click += 1) await button().click({ force: true, noWaitAfter: true });
      // The last start taken may still run: it is stopped like the others.
      for (;;) {
        await expect.poll(() => button().getAttribute("data-status")).toMatch(/^(idle|recording)$/);
        if ((await button().getAttribute("data-status")) === "idle") break;
        await button().click();
      }
      const runs = fake.callsOf("create_unique_filepath_command").length;
      expect(runs).toBeGreaterThan(0);
      await expect.poll(() => emittedOf(fake, "vantrel:recording-stopped").length).toBe(runs);
      expect(emittedOf(fake, "vantrel:recording-stopped")).toEqual(Array.from({ length: runs }, () => ({ reason: "cancelled" })));
      expect(emittedOf(fake, "recording-start-failed")).toEqual(Array.from({ length: runs }, () => ({ message: NOTHING_RECORDED })));
      expect(emittedOf(fake, "recording-finished")).toEqual([]);
      expect(fake.callsOf("remux_video_command")).toEqual([]);
      expect(fake.callsOf("vantrel_analyze_video_command")).toEqual([]);
      expect(await main.page.getByTestId("recording-entry").count()).toBe(0);
      expect(await main.page.getByRole("button", { name: "Start Recording" }).isEnabled()).toBe(true);
    });

    it("lists a recording stopped right after its first piece, the header alone, as holding no stream: never analysed", async () => {
      const fake = recordingFake();
      // What the native re-mux answers for a file that holds only its container's header.
      fake.on("remux_video_command", () => {
        throw new CommandFailure("Failed to remux video: Processing error: The recording holds no audio or video stream");
      });
      await launch(fake, { headerOnly: true });
      await startByClick(fake);
      await cutPiece(main.page);
      await expect.poll(() => appendsOf(fake).length).toBe(1);
      await button().click();
      await waitForEnding(fake);

      const [header] = appendsOf(fake);
      expect(appendsOf(fake)).toHaveLength(1);
      expect([...header.body.slice(0, 4)]).toEqual(WEBM_MAGIC);
      expect(header.body.length).toBe(await main.page.evaluate(() => (window as unknown as { __headerBytes: number }).__headerBytes));
      const filePath = (emittedOf(fake, "vantrel:recording-started")[0] as { filePath: string }).filePath;
      expect(fake.callsOf("remux_video_command").map((c) => c.args)).toEqual([{ path: filePath }]);
      expect(emittedOf(fake, "recording-finished")).toEqual([
        { path: filePath, durationMs: 0, frameRate: 5, fileSizeBytes: header.body.length, noStream: true },
      ]);

      // The entry says so in plain words, with the size of the file it lists, and is not analysed.
      const entry = main.page.getByTestId("recording-entry");
      await entry.waitFor();
      expect(await entry.getByTestId("recording-note").textContent()).toBe("No video was recorded in this file, so it was not analyzed.");
      expect(await entry.textContent()).toContain(`${header.body.length} B`);
      expect(await entry.textContent()).toContain("Not analyzed");
      expect(await main.page.getByText("Completed").count()).toBe(0);
      expect(await main.page.getByRole("textbox", { name: "Analysis result" }).count()).toBe(0);
      await main.page.clock.runFor(250);
      await expect
        .poll(() => (JSON.parse(fake.settings.get("state_v1") ?? "{}").recordings ?? []).map((r: { path: string; noStream?: boolean }) => [r.path, r.noStream]))
        .toEqual([[filePath, true]]);
      expect(fake.callsOf("vantrel_analyze_video_command")).toEqual([]);
    });

    it.each([
      ["finds no stream in the file", "Failed to remux video: Processing error: The recording holds no audio or video stream", true],
      ["fails otherwise", "Failed to remux video: Processing error: FFmpeg remuxing failed: Could not write header for output file #0", false],
    ])("lists a recording whose re-mux %s, and analyses it on its own only when it holds a stream", async (_name, failure, noStream) => {
      const fake = recordingFake();
      fake.on("remux_video_command", () => {
        throw new CommandFailure(failure);
      });
      await launch(fake);
      await startByClick(fake);
      await cutPiece(main.page);
      await expect.poll(() => appendsOf(fake).length).toBe(1);
      await button().click();
      await waitForEnding(fake);
      expect(fake.callsOf("remux_video_command")).toHaveLength(1);
      const [finished] = emittedOf(fake, "recording-finished") as Record<string, unknown>[];
      expect(finished.fileSizeBytes as number).toBeGreaterThan(0);
      expect(finished.noStream).toBe(noStream ? true : undefined);
      const entry = main.page.getByTestId("recording-entry");
      await entry.waitFor();
      const note = entry.getByTestId("recording-note");
      const analyses = () => fake.callsOf("vantrel_analyze_video_command").length;
      if (noStream) {
        expect(await note.textContent()).toBe("No video was recorded in this file, so it was not analyzed.");
        // The user may still run it: that run is the only one.
        await main.page.getByRole("button", { name: "Run Analysis" }).click();
        await main.page.getByRole("textbox", { name: "Analysis result" }).waitFor();
        expect(analyses()).toBe(1);
        expect(await main.page.getByTestId("attempts-total").textContent()).toBe("1 total");
        expect(await note.textContent()).toBe("No video was recorded in this file.");
        expect(await entry.textContent()).not.toContain(failure);
      } else {
        await expect.poll(analyses).toBe(1);
        await main.page.getByRole("textbox", { name: "Analysis result" }).waitFor();
        expect(await note.count()).toBe(0);
      }
      // The stored entry keeps what it knows about the file (written 220 ms after a change, on the
      // page's paused clock).
      const stored = async () => {
        await main.page.clock.runFor(250);
        return (JSON.parse(fake.settings.get("state_v1") ?? "{}").recordings ?? []).map((r: { path: string; noStream?: boolean }) => [
          r.path,
          r.noStream ?? null,
        ]);
      };
      await expect.poll(stored).toEqual([[finished.path, noStream ? true : null]]);
    });

    it("refuses a start from the tray without a click in the page", async () => {
      const fake = recordingFake();
      await launch(fake);
      await expect.poll(() => fake.listenerCount("tray-start-recording", "main")).toBe(1);
      host!.deliverWithoutGesture = true;
      await waitForActivationToLapse(main.page);
      await fake.emitNative("tray-start-recording");
      const message =
        "Screen recording requires a direct user gesture in the app window. Bring Vantrel to the front and click Start Recording.";
      await expect.poll(() => emittedOf(fake, "recording-start-failed")).toEqual([{ message }]);
      await status().waitFor();
      expect(await status().textContent()).toBe(message);
      expect(await main.page.evaluate(() => (window as unknown as { __display: { asked: number } }).__display.asked)).toBe(0);
      expect(fake.callsOf("create_unique_filepath_command")).toEqual([]);
    });
  });

  it("applies a recording that finished behind the sign-in page once the shell is back", async () => {
    const fake = recordingFake({ state: { activeView: "settings", preferences: {}, recordings: [] } });
    fake.token = null;
    fake.on("start_auth0_login_flow", () => ["https://vantrel.eu.auth0.com/authorize?state=s1", "poll-1"]);
    fake.on("check_auth_status_and_exchange_token", () => {
      fake.token = makeToken(Date.UTC(2100, 0, 1));
      return USER;
    });
    host = await browser.launch(fake, MEDIA_ARGS);
    main = await host.open("main", "index.html");
    await main.page.getByText("Sign in with your preferred provider").waitFor();
    await expect.poll(() => fake.listenerCount("recording-finished", "main")).toBe(1);
    const finished = { path: `${VIDEO_DIR}/late.webm`, durationMs: 4_200, frameRate: 5, fileSizeBytes: 2_048 };
    await fake.emitNative("recording-finished", finished);

    await main.page.getByRole("button", { name: "GitHub" }).click();
    await main.page.getByRole("heading", { name: "Studio" }).waitFor();
    const entry = main.page.getByTestId("recording-entry");
    await entry.waitFor();
    expect(await entry.textContent()).toContain("late.webm");
    await expect.poll(() => fake.callsOf("vantrel_analyze_video_command").map((c) => (c.args as { videoPath: string }).videoPath)).toEqual([
      finished.path,
    ]);
    await expect
      .poll(() => JSON.parse(fake.settings.get("state_v1") ?? "{}").recordings?.map((r: { path: string }) => r.path))
      .toEqual([finished.path]);
  });
});
