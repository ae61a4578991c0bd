// Screen recording in headless Chromium: the fake capture devices, getDisplayMedia answered by
// an animated canvas stream, the real MediaRecorder (watched, so a test can cut pieces and
// compare them with the appends), and a fake native side that stores the raw appends.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { CommandFailure, type FakeNative, type RawRequest } from "../../support/fake-native";
import { HANG_GUARD_MS } from "../../support/hang-guard";
import type { BrowserHost, PageWatch } from "./host";
import { pauseClock, returningUser } from "./flows";

export const MEDIA_ARGS = ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"];

export const VIDEO_DIR = "/home/ada/.local/share/com.vantrel.desktop/videos/screen-recordings";
/** The EBML header that every WebM file begins with. */
export const WEBM_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];

export interface MediaOptions {
  /** getDisplayMedia waits until the test calls `releaseScreen`. */
  holdScreen?: boolean;
  microphoneRefused?: boolean;
  /** The recorder has encoded nothing whenever it hands over a piece: every piece is empty. */
  nothingEncoded?: boolean;
  /**
   * The recorder's first piece holds only the container's header, every later one nothing: the
   * page gets the first piece with data cut before its first Cluster, then empty pieces. The
   * header's length is kept in `window.__headerBytes`.
   */
  headerOnly?: boolean;
}

function mediaScript(options: MediaOptions): string {
  return `(() => {
    const display = { streams: [], constraints: [], hold: ${options.holdScreen === true}, release: null, asked: 0 };
    window.__display = display;
    window.__recorders = [];
    window.__pieceSizes = [];
    const realSetInterval = window.setInterval.bind(window);
    navigator.mediaDevices.getDisplayMedia = async (constraints) => {
      display.constraints.push(constraints);
      display.asked += 1;
      if (display.hold) await new Promise((resolve) => { display.release = resolve; });
      const canvas = document.createElement("canvas");
      canvas.width = 320;
      canvas.height = 180;
      const context = canvas.getContext("2d");
      let frame = 0;
      const draw = () => {
        frame += 1;
        context.fillStyle = "hsl(" + ((frame * 37) % 360) + " 80% 50%)";
        context.fillRect(0, 0, 320, 180);
        context.fillStyle = "#fff";
        context.fillText(String(frame), 10, 20);
      };
      draw();
      realSetInterval(draw, 40);
      const stream = canvas.captureStream(25);
      display.streams.push(stream);
      return stream;
    };
    if (${options.microphoneRefused === true}) {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
    }
    // The bytes of a WebM before its first Cluster: the EBML header, the Segment's start and the
    // elements before the Cluster (its information and its tracks).
    const beforeFirstCluster = (bytes) => {
      const number = (at, keepMarker) => {
        let length = 1;
        while (length <= 8 && !(bytes[at] & (0x80 >> (length - 1)))) length += 1;
        let value = keepMarker ? bytes[at] : bytes[at] & (0xff >> length);
        for (let i = 1; i < length; i += 1) value = value * 256 + bytes[at + i];
        return { value, length };
      };
      let at = 0;
      while (at < bytes.length) {
        const id = number(at, true);
        if (id.value === 0x1f43b675) return bytes.slice(0, at);
        const size = number(at + id.length, false);
        at += id.length + size.length;
        if (id.value !== 0x18538067) at += size.value;
      }
      return bytes;
    };
    const Real = window.MediaRecorder;
    window.MediaRecorder = class extends Real {
      constructor(stream, recorderOptions) {
        super(stream, recorderOptions);
        window.__recorders.push(this);
        this.addEventListener("dataavailable", (event) => window.__pieceSizes.push(event.data.size));
        if (${options.headerOnly === true}) {
          let first = true;
          this.addEventListener("dataavailable", (event) => {
            event.stopImmediatePropagation();
            if (!first || event.data.size === 0) {
              this.ondataavailable?.(new BlobEvent("dataavailable", { data: new Blob([]) }));
              return;
            }
            first = false;
            void event.data.arrayBuffer().then((buffer) => {
              const header = beforeFirstCluster(new Uint8Array(buffer));
              window.__headerBytes = header.length;
              this.ondataavailable?.(new BlobEvent("dataavailable", { data: new Blob([header]) }));
            });
          });
        }
        if (${options.nothingEncoded === true}) {
          // Registered before the page's handler: the page gets an empty piece in place of this one.
          this.addEventListener("dataavailable", (event) => {
            event.stopImmediatePropagation();
            this.ondataavailable?.(new BlobEvent("dataavailable", { data: new Blob([]) }));
          });
        }
      }
    };
  })();`;
}

export interface RecordingFakeOptions {
  state?: unknown;
  /** The append (1-based) that fails, with this error value. */
  failAppend?: { at: number; error: unknown };
  analysis?: unknown;
}

let fileCounter = 0;

/** A signed-in returning user whose native side records the appends and answers the video commands. */
export function recordingFake(options: RecordingFakeOptions = {}): FakeNative {
  const fake = returningUser({ state: options.state });
  let appends = 0;
  fake.on("create_unique_filepath_command", (args) => {
    fileCounter += 1;
    return `${VIDEO_DIR}/${String(args.requestId)}-${fileCounter}.${String(args.extension)}`;
  });
  fake.on("append_binary_file_raw_command", () => {
    appends += 1;
    if (options.failAppend && appends >= options.failAppend.at) throw new CommandFailure(options.failAppend.error);
    return null;
  });
  fake.reply("remux_video_command", null);
  fake.reply("delete_file_command", null);
  fake.on("path_dirname_command", (args) => String(args.path).replace(/\/[^/]*$/, ""));
  fake.reply("get_disk_space_command", { availableBytes: 50 * 1024 ** 3 });
  fake.on("stop_screen_recording", () => {
    void fake.emitNative("stop-recording-request");
    return null;
  });
  fake.reply("vantrel_analyze_video_command", options.analysis ?? { analysis: "The user edits a spreadsheet." });
  return fake;
}

export async function startRecordingPage(host: BrowserHost, media: MediaOptions = {}): Promise<PageWatch> {
  const watch = await host.open("main", "index.html", async (page: Page) => {
    await page.addInitScript({ content: mediaScript(media) });
    await pauseClock(page);
  });
  await watch.page.getByRole("heading", { name: "Studio" }).waitFor();
  return watch;
}

export function appendsOf(fake: FakeNative): RawRequest[] {
  return fake.calls.filter((c) => c.cmd === "append_binary_file_raw_command" && c.raw).map((c) => c.raw!);
}

export function emittedOf(fake: FakeNative, event: string): unknown[] {
  return fake.emitted.filter((e) => e.event === event).map((e) => e.payload);
}

export function commandOrder(fake: FakeNative, names: readonly string[]): string[] {
  return fake.calls.map((c) => c.cmd).filter((cmd) => names.includes(cmd));
}

/**
 * The page's own MediaRecorder cuts a piece now, and again until a piece holds data: on a busy
 * machine the encoder may not have produced anything since the last cut, and the page drops an
 * empty piece without sending it. It asks until a piece with data comes; only a hang ends the wait.
 */
export async function cutPiece(page: Page): Promise<void> {
  const sizes = () => page.evaluate(() => (window as unknown as { __pieceSizes: number[] }).__pieceSizes.slice());
  const deadline = Date.now() + HANG_GUARD_MS;
  while (Date.now() < deadline) {
    const before = (await sizes()).length;
    await page.evaluate(() => (window as unknown as { __recorders: MediaRecorder[] }).__recorders.at(-1)?.requestData());
    await expect.poll(async () => (await sizes()).length).toBeGreaterThan(before);
    if ((await sizes()).slice(before).some((size) => size > 0)) return;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error("every piece the recorder cut was empty");
}

export async function pieceSizes(page: Page): Promise<number[]> {
  return page.evaluate(() => (window as unknown as { __pieceSizes: number[] }).__pieceSizes.filter((size) => size > 0));
}

/** The user stops sharing the screen (the capture's video track ends). */
export async function endScreenTrack(page: Page): Promise<void> {
  await page.evaluate(() => {
    const stream = (window as unknown as { __display: { streams: MediaStream[] } }).__display.streams.at(-1);
    stream?.getVideoTracks()[0]?.dispatchEvent(new Event("ended"));
  });
}

export async function releaseScreen(page: Page): Promise<void> {
  await page.waitForFunction(() => typeof (window as unknown as { __display: { release: unknown } }).__display.release === "function");
  await page.evaluate(() => (window as unknown as { __display: { release: () => void } }).__display.release());
}

/**
 * Waits until the page's transient user activation has lapsed (Chromium keeps it 5 s). The
 * test host's own page.evaluate calls count as gestures, so this reads the flag through the
 * protocol, which does not.
 */
export async function waitForActivationToLapse(page: Page): Promise<void> {
  const session = await page.context().newCDPSession(page);
  try {
    for (let i = 0; i < 100; i += 1) {
      const { result } = await session.send("Runtime.evaluate", {
        expression: "navigator.userActivation.isActive",
        userGesture: false,
        returnByValue: true,
      });
      if (result.value === false) return;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error("the page's user activation did not lapse");
  } finally {
    await session.detach().catch(() => {});
  }
}
