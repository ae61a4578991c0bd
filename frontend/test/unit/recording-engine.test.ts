// The recording engine driven by a fake MediaRecorder: the order of appends and the re-mux, the
// three endings, and the faults of the write queue.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chooseRecorderFormat, runOptions } from "@/recording/recording-config";
import {
  GESTURE_INVALID_STATE_TEXT,
  GESTURE_REQUIRED_TEXT,
  ScreenRecorder,
  type RecorderConstructor,
  type RecorderDeps,
  type RecorderLike,
} from "@/recording/screen-recorder";

const PATH = "/home/ada/.local/share/vantrel/videos/screen-recordings/rec.webm";

/** A piece whose bytes arrive when the test says so (or at once). */
class Piece {
  private release!: () => void;
  private readonly ready: Promise<void>;
  constructor(
    readonly label: string,
    readonly size: number,
    held = false,
  ) {
    this.ready = held ? new Promise((resolve) => (this.release = resolve)) : Promise.resolve();
  }
  resolve() {
    this.release();
  }
  async arrayBuffer(): Promise<ArrayBuffer> {
    await this.ready;
    return new TextEncoder().encode(this.label).buffer as ArrayBuffer;
  }
}

class FakeTrack {
  stopped = false;
  private readonly ended: Array<() => void> = [];
  constructor(readonly kind: "video" | "audio") {}
  stop() {
    this.stopped = true;
  }
  getSettings() {
    return {};
  }
  addEventListener(_type: "ended", listener: () => void) {
    this.ended.push(listener);
  }
  end() {
    for (const listener of this.ended) listener();
  }
}

class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks() {
    return this.tracks;
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
}

class FakeRecorder implements RecorderLike {
  static instances: FakeRecorder[] = [];
  static supported = new Set<string>(["video/webm;codecs=vp8,opus"]);
  static isTypeSupported(type: string) {
    return FakeRecorder.supported.has(type);
  }
  state: "inactive" | "recording" | "paused" = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstart: ((event: Event) => void) | null = null;
  onstop: ((event: Event) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  timeslice: number | undefined;
  /** The piece the recorder hands over when it stops. */
  finalPiece: Piece | null = null;
  constructor(
    readonly stream: FakeStream,
    readonly options: MediaRecorderOptions,
  ) {
    FakeRecorder.instances.push(this);
  }
  start(timeslice?: number) {
    this.state = "recording";
    this.timeslice = timeslice;
    queueMicrotask(() => this.onstart?.(new Event("start")));
  }
  piece(piece: Piece) {
    this.ondataavailable?.({ data: piece as unknown as Blob });
  }
  stop() {
    if (this.state === "inactive") throw new DOMException("not recording", "InvalidStateError");
    this.state = "inactive";
    // As the platform does: the last data, then the stop, in separate tasks.
    setTimeout(() => {
      if (this.finalPiece) this.piece(this.finalPiece);
      setTimeout(() => this.onstop?.(new Event("stop")), 0);
    }, 0);
  }
  error() {
    this.onerror?.(new Event("error"));
  }
}

interface Harness {
  engine: ScreenRecorder;
  log: string[];
  emitted: Array<[string, unknown]>;
  calls: Array<[string, unknown]>;
  screen: FakeStream;
  clock: { now: number };
  deps: RecorderDeps;
  /** Replaces how a command is answered. */
  answers: Map<string, (args: unknown) => unknown>;
  appendFailures: Map<string, unknown>;
  activation: { isActive: boolean } | undefined;
}

function harness(): Harness {
  const log: string[] = [];
  const emitted: Array<[string, unknown]> = [];
  const calls: Array<[string, unknown]> = [];
  const answers = new Map<string, (args: unknown) => unknown>();
  const appendFailures = new Map<string, unknown>();
  const clock = { now: 1_000 };
  const screen = new FakeStream([new FakeTrack("video")]);
  const h = { log, emitted, calls, screen, clock, answers, appendFailures, activation: { isActive: true } } as Harness;
  h.deps = {
    async invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
      calls.push([cmd, args]);
      log.push(cmd);
      const answer = answers.get(cmd);
      if (answer) return (await answer(args)) as T;
      switch (cmd) {
        case "create_unique_filepath_command":
          return PATH as T;
        case "path_dirname_command":
          return "/home/ada/.local/share/vantrel/videos/screen-recordings" as T;
        case "get_disk_space_command":
          return { availableBytes: 10 * 1024 ** 3 } as T;
        default:
          return null as T;
      }
    },
    async invokeRaw(cmd, body, headers) {
      const text = new TextDecoder().decode(body);
      log.push(`append ${text}`);
      calls.push([cmd, { headers, text }]);
      if (appendFailures.has(text)) throw appendFailures.get(text);
      return null;
    },
    async emit(event, payload) {
      emitted.push([event, payload]);
    },
    mediaDevices: () => ({
      getDisplayMedia: vi.fn(async () => screen as unknown as MediaStream),
      getUserMedia: vi.fn(async () => new FakeStream([new FakeTrack("audio")]) as unknown as MediaStream),
    }),
    recorderClass: () => FakeRecorder as unknown as RecorderConstructor,
    userActivation: () => h.activation,
    combineStreams: (tracks) => new FakeStream(tracks as unknown as FakeTrack[]) as unknown as MediaStream,
    now: () => clock.now,
    debugEnabled: () => false,
  };
  h.engine = new ScreenRecorder(h.deps);
  return h;
}

async function flush(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

const eventNames = (h: Harness) => h.emitted.map(([name]) => name);
const payloadOf = (h: Harness, event: string) => h.emitted.find(([name]) => name === event)?.[1];

describe("the recording engine", () => {
  beforeEach(() => {
    FakeRecorder.instances = [];
    FakeRecorder.supported = new Set(["video/webm;codecs=vp8,opus"]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  async function startRecording(h: Harness) {
    await h.engine.start({ recordAudio: false });
    await flush();
    const recorder = FakeRecorder.instances.at(-1)!;
    expect(recorder.state).toBe("recording");
    return recorder;
  }

  it("appends a final piece whose read resolves after the stop before the re-mux, and times the recorder", async () => {
    const h = harness();
    h.answers.set("remux_video_command", async () => {
      h.clock.now += 4_000; // a slow re-mux must not lengthen the recording
      return null;
    });
    const recorder = await startRecording(h);
    expect(recorder.timeslice).toBe(5_000);
    recorder.piece(new Piece("one", 3));
    recorder.piece(new Piece("two", 3));
    const last = new Piece("last", 4, true);
    recorder.finalPiece = last;
    h.clock.now = 7_500;
    h.engine.stop();
    await flush();
    // The recorder has stopped; the last piece's bytes have not been read yet.
    expect(h.log).not.toContain("remux_video_command");
    // Nothing new starts while the ending waits.
    expect(h.engine.snapshot.status).toBe("stopping");
    await h.engine.start({ recordAudio: false });
    expect(FakeRecorder.instances).toHaveLength(1);
    last.resolve();
    await flush();

    const order = h.log.filter((entry) => entry.startsWith("append") || entry === "remux_video_command");
    expect(order).toEqual(["append one", "append two", "append last", "remux_video_command"]);
    expect(h.calls.find(([cmd]) => cmd === "append_binary_file_raw_command")?.[1]).toMatchObject({
      headers: { "x-file-path": encodeURIComponent(PATH), "Content-Type": "application/octet-stream" },
    });
    expect(payloadOf(h, "recording-finished")).toEqual({ path: PATH, durationMs: 6_500, frameRate: 5, fileSizeBytes: 10 });
    expect(eventNames(h)).toEqual(["vantrel:recording-started", "recording-finished", "vantrel:recording-stopped"]);
    expect(payloadOf(h, "vantrel:recording-stopped")).toEqual({ reason: "user", path: PATH });
    expect(h.engine.snapshot.status).toBe("idle");
    expect(h.screen.tracks.every((t) => t.stopped)).toBe(true);
  });

  // A file without a stream is a handled ending (its entry says so), logged as such; any other
  // failed re-mux is a warning.
  it.each([
    ["holds no stream", "Failed to remux video: Processing error: The recording holds no audio or video stream", true],
    ["fails otherwise", "Failed to remux video: Processing error: FFmpeg remuxing failed: Invalid data", false],
  ])("logs a re-mux that %s as what it is", async (_name, message, noStream) => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const h = harness();
    h.answers.set("remux_video_command", async () => {
      throw { code: "PROCESSING_ERROR", message, details: null };
    });
    const recorder = await startRecording(h);
    recorder.piece(new Piece("one", 3));
    h.clock.now = 4_000;
    h.engine.stop();
    await flush(20);
    expect(payloadOf(h, "recording-finished")).toEqual({
      path: PATH,
      durationMs: 3_000,
      frameRate: 5,
      fileSizeBytes: 3,
      ...(noStream ? { noStream: true } : {}),
    });
    const warned = vi.mocked(console.warn).mock.calls.filter(([text]) => String(text).startsWith("Failed to remux video file"));
    expect(warned).toHaveLength(noStream ? 0 : 1);
    expect(info.mock.calls).toEqual(noStream ? [["The recording holds no audio or video stream; it is listed as such:", PATH]] : []);
  });

  it("drops the pieces queued behind a failed append, so the file has no hole", async () => {
    const h = harness();
    h.appendFailures.set("b", { code: "FILE_SYSTEM_ERROR", message: "File system error: disk full", details: null });
    const recorder = await startRecording(h);
    recorder.piece(new Piece("a", 1));
    recorder.piece(new Piece("b", 1));
    recorder.piece(new Piece("c", 1));
    recorder.piece(new Piece("d", 1));
    await flush();
    expect(h.log.filter((e) => e.startsWith("append"))).toEqual(["append a", "append b"]);
    expect(recorder.state).toBe("inactive");
    await flush();
    expect(payloadOf(h, "recording-failed")).toEqual({ path: PATH, reason: "error", message: "File system error: disk full" });
    expect(h.log.at(-1)).toBe("remux_video_command");
  });

  it("stops a recording whose data outruns the queue's 128 MiB", async () => {
    const h = harness();
    const recorder = await startRecording(h);
    recorder.piece(new Piece("small", 5));
    recorder.piece(new Piece("huge", 128 * 1024 * 1024));
    await flush(20);
    expect(h.log.filter((e) => e.startsWith("append"))).toEqual(["append small"]);
    expect(payloadOf(h, "recording-failed")).toEqual({
      path: PATH,
      reason: "error",
      message: "Recording write queue could not keep up with the recording data rate.",
    });
  });

  it("ends a recording cancelled while the screen was being chosen as soon as it starts", async () => {
    const h = harness();
    let choose!: () => void;
    h.deps.mediaDevices = () => ({
      getDisplayMedia: () => new Promise<MediaStream>((resolve) => (choose = () => resolve(h.screen as unknown as MediaStream))),
      getUserMedia: vi.fn(),
    });
    const started = h.engine.start({ recordAudio: false });
    expect(h.engine.snapshot.status).toBe("capturing");
    h.engine.cancel();
    choose();
    await started;
    await flush(20);
    expect(FakeRecorder.instances[0].state).toBe("inactive");
    expect(h.calls.find(([cmd]) => cmd === "delete_file_command")?.[1]).toEqual({ path: PATH, projectDirectory: null });
    expect(eventNames(h)).not.toContain("recording-finished");
    expect(eventNames(h).filter((e) => e !== "vantrel:recording-started")).toEqual(["recording-cancelled", "vantrel:recording-stopped"]);
    expect(payloadOf(h, "vantrel:recording-stopped")).toEqual({ reason: "cancelled" });
    expect(h.engine.snapshot.status).toBe("idle");
  });

  it.each([
    ["the user stops sharing after 0.5 s", 500, "recording-failed", { path: PATH, reason: "source-ended", message: "Screen capture ended unexpectedly." }],
    ["the user stops sharing after 3 s", 3_000, "recording-finished", { path: PATH, durationMs: 3_000, frameRate: 5, fileSizeBytes: 4 }],
    ["a length the clock gives with fractions", 10_310.999999999998, "recording-finished", { path: PATH, durationMs: 10_311, frameRate: 5, fileSizeBytes: 4 }],
  ])("%s", async (_name, after, event, payload) => {
    const h = harness();
    const recorder = await startRecording(h);
    recorder.finalPiece = new Piece("data", 4);
    h.clock.now += after;
    h.screen.tracks[0].end();
    await flush(20);
    expect(payloadOf(h, event)).toEqual(payload);
    expect(payloadOf(h, "vantrel:recording-stopped")).toEqual({ reason: "source-ended", path: PATH });
  });

  it("reports a recorder error as a failed recording", async () => {
    const h = harness();
    const recorder = await startRecording(h);
    recorder.piece(new Piece("before", 6));
    recorder.error();
    await flush(20);
    expect(recorder.state).toBe("inactive");
    expect(payloadOf(h, "recording-failed")).toEqual({
      path: PATH,
      reason: "error",
      message: "MediaRecorder error occurred during screen recording.",
    });
  });

  it("refuses a start without user activation and ignores a second start", async () => {
    const h = harness();
    h.activation = { isActive: false };
    await h.engine.start();
    expect(h.emitted).toEqual([["recording-start-failed", { message: GESTURE_REQUIRED_TEXT }]]);
    expect(h.engine.snapshot.status).toBe("idle");

    h.activation = undefined; // a web view without the report starts
    const first = h.engine.start({ recordAudio: false });
    await h.engine.start({ recordAudio: false });
    await first;
    expect(FakeRecorder.instances).toHaveLength(1);
    expect(console.log).toHaveBeenCalledWith("Recording already in progress or in an invalid state");
  });

  it.each([
    ["a gesture refusal", Object.assign(new Error("getDisplayMedia must be called from a user gesture handler."), { name: "InvalidStateError" }), GESTURE_INVALID_STATE_TEXT],
    ["a refused screen", new DOMException("Permission denied", "NotAllowedError"), "Permission denied"],
    ["a failure without a message", {}, "Failed to start screen recording."],
  ])("reports %s as a start failure and holds nothing", async (_name, failure, message) => {
    const h = harness();
    h.deps.mediaDevices = () => ({ getDisplayMedia: () => Promise.reject(failure), getUserMedia: vi.fn() });
    await h.engine.start();
    expect(h.emitted).toEqual([["recording-start-failed", { message }]]);
    expect(h.engine.snapshot).toMatchObject({ status: "idle", startTime: null });
    expect(h.calls.map(([cmd]) => cmd)).toEqual([]);
  });

  it("records the screen alone when the microphone is refused", async () => {
    const h = harness();
    h.deps.mediaDevices = () => ({
      getDisplayMedia: async () => h.screen as unknown as MediaStream,
      getUserMedia: () => Promise.reject(new DOMException("Permission denied", "NotAllowedError")),
    });
    await h.engine.start({ recordAudio: true, audioDeviceId: "mic-2" });
    await flush();
    expect(FakeRecorder.instances[0].stream).toBe(h.screen);
    expect(console.warn).toHaveBeenCalledWith("Failed to access microphone, proceeding with screen audio only:", expect.anything());
  });

  it("asks for the screen and the microphone with the run's constraints", async () => {
    const h = harness();
    const getDisplayMedia = vi.fn(async () => h.screen as unknown as MediaStream);
    const getUserMedia = vi.fn(async () => new FakeStream([new FakeTrack("audio")]) as unknown as MediaStream);
    h.deps.mediaDevices = () => ({ getDisplayMedia, getUserMedia });
    await h.engine.start({ frameRate: 30, videoQualityMode: "high", audioDeviceId: "mic-2" });
    await flush();
    expect(getDisplayMedia).toHaveBeenCalledWith({
      video: { frameRate: { ideal: 20, max: 20 }, width: { ideal: 2560, max: 3840 }, height: { ideal: 1440, max: 2160 } },
      audio: false,
    });
    expect(getUserMedia).toHaveBeenCalledWith({ audio: { deviceId: { exact: "mic-2" } }, video: false });
    const recorder = FakeRecorder.instances[0];
    expect(recorder.stream.getAudioTracks()).toHaveLength(1);
    expect(recorder.options).toEqual({ mimeType: "video/webm;codecs=vp8,opus", videoBitsPerSecond: 8_000_000, audioBitsPerSecond: 96_000 });
    expect(h.calls.find(([cmd]) => cmd === "create_unique_filepath_command")?.[1]).toEqual({
      requestId: "screen-recording-1000",
      sessionName: "screen-recordings",
      extension: "webm",
      targetDirName: "videos",
      projectDirectory: null,
    });
    expect(payloadOf(h, "vantrel:recording-started")).toEqual({ filePath: PATH, frameRate: 20, startTime: 1_000 });
  });

  it.each([
    [300 * 1024 * 1024, { level: "warn", availableBytes: 300 * 1024 * 1024 }],
    [50 * 1024 * 1024, { level: "critical", availableBytes: 50 * 1024 * 1024 }],
    [600 * 1024 * 1024, null],
  ])("warns about low disk space (%s bytes free) and never stops for it", async (available, warning) => {
    const h = harness();
    h.answers.set("get_disk_space_command", () => ({ availableBytes: available }));
    await startRecording(h);
    expect(h.engine.snapshot.diskSpaceWarning).toEqual(warning);
    expect(h.calls.find(([cmd]) => cmd === "get_disk_space_command")?.[1]).toEqual({
      path: "/home/ada/.local/share/vantrel/videos/screen-recordings",
    });
    expect(h.engine.snapshot.status).toBe("recording");
    h.engine.stop();
    await flush(20);
    expect(h.engine.snapshot.diskSpaceWarning).toBeNull();
  });
});

describe("the recorder format", () => {
  it.each<[string, string[], string, string]>([
    ["Chromium", ["video/webm;codecs=vp8,opus", "video/webm;codecs=vp9,opus", "video/mp4;codecs=h264,aac"], "video/webm;codecs=vp8,opus", "webm"],
    [
      "WebKitGTK with H.264 and AAC encoders: the level that takes a full screen",
      ["video/mp4;codecs=avc1.42E01E,mp4a.40.2", "video/mp4;codecs=avc1.42E033,mp4a.40.2"],
      "video/mp4;codecs=avc1.42E033,mp4a.40.2",
      "mp4",
    ],
    ["a recorder with only the level 3.0 type", ["video/mp4;codecs=avc1.42E01E,mp4a.40.2"], "video/mp4;codecs=avc1.42E01E,mp4a.40.2", "mp4"],
    ["a recorder taking h264 by name", ["video/mp4;codecs=h264,aac", "video/mp4;codecs=avc1.42E01E,mp4a.40.2"], "video/mp4;codecs=h264,aac", "mp4"],
    ["a recorder supporting none", [], "video/webm", "webm"],
  ])("%s", (_name, supported, mimeType, extension) => {
    expect(chooseRecorderFormat((type) => supported.includes(type))).toEqual({ mimeType, extension });
  });

  it("survives a recorder whose support check throws", () => {
    expect(
      chooseRecorderFormat(() => {
        throw new Error("no");
      }),
    ).toEqual({ mimeType: "video/webm", extension: "webm" });
  });

  it.each([
    [{}, { recordAudio: true, audioDeviceId: "default", frameRate: 5, videoQualityMode: "balanced" }],
    [{ frameRate: 0 }, expect.objectContaining({ frameRate: 0.1 })],
    [{ frameRate: 30 }, expect.objectContaining({ frameRate: 20 })],
    [{ videoQualityMode: "ultra" }, expect.objectContaining({ videoQualityMode: "balanced" })],
    [{ recordAudio: false, audioDeviceId: "" }, expect.objectContaining({ recordAudio: false, audioDeviceId: "default" })],
  ])("run options of %j", (options, expected) => {
    expect(runOptions(options)).toEqual(expected);
  });
});
