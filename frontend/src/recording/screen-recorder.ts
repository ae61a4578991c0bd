// The screen recording itself: capture, the recorder, the write queue, the disk check and the
// three endings. It knows the web platform and the native side only through `RecorderDeps`, so
// tests can drive it with a fake recorder.
import { AppendQueue, failureMessage, type RawInvoke } from "./append-queue";
import {
  chooseRecorderFormat,
  DISK_CHECK_MS,
  diskSpaceWarning,
  MIN_USABLE_SOURCE_ENDED_MS,
  PIECE_MS,
  QUALITY_PRESETS,
  runOptions,
  type DiskSpaceWarning,
  type RecordingOptions,
  type RunOptions,
} from "./recording-config";
import { RECORDING_STARTED_EVENT, RECORDING_STOPPED_EVENT } from "./hud-window";
import {
  RECORDING_CANCELLED_EVENT,
  RECORDING_FAILED_EVENT,
  RECORDING_FINISHED_EVENT,
  RECORDING_START_FAILED_EVENT,
} from "./outcomes";

export type RecorderStatus = "idle" | "capturing" | "recording" | "stopping" | "error";
export type StopReason = "user" | "error" | "source-ended" | "cancelled";

export interface RecorderState {
  status: RecorderStatus;
  startTime: number | null;
  error: string | null;
}

export type RecorderAction =
  | { type: "START_CAPTURE" }
  | { type: "START_RECORDING"; startTime: number }
  | { type: "STOP_RECORDING" }
  | { type: "CAPTURE_FAILURE"; error: string }
  | { type: "RESET" };

export const IDLE_STATE: RecorderState = { status: "idle", startTime: null, error: null };

export function recorderReducer(state: RecorderState, action: RecorderAction): RecorderState {
  switch (action.type) {
    case "START_CAPTURE":
      return { ...state, status: "capturing", error: null };
    case "START_RECORDING":
      return { ...state, status: "recording", startTime: action.startTime };
    case "STOP_RECORDING":
      return { ...state, status: "stopping" };
    case "CAPTURE_FAILURE":
      return { ...state, status: "error", startTime: null, error: action.error };
    case "RESET":
      return IDLE_STATE;
  }
}

export const ALREADY_RUNNING_TEXT = "Recording already in progress or in an invalid state";
export const GESTURE_REQUIRED_TEXT =
  "Screen recording requires a direct user gesture in the app window. Bring Vantrel to the front and click Start Recording.";
export const GESTURE_INVALID_STATE_TEXT =
  "Screen recording must be started from a direct user gesture in the app window. Click Start Recording after focusing Vantrel.";
export const START_FAILED_TEXT = "Failed to start screen recording.";
export const UNEXPECTED_STOP_TEXT = "Screen recording stopped unexpectedly.";
/** A stop before anything reached the file: no recording was made. */
export const NOTHING_RECORDED_TEXT = "Recording stopped before anything was recorded.";
/**
 * What the native re-mux reports for a file that holds no audio or video stream (or that it
 * cannot read at all): such a file is never handed to the analysis on its own.
 */
export const NO_STREAM_MARK = "The recording holds no audio or video stream";
const MISSING_FILE_MARK = "Video file does not exist:";

/** Whether a failed re-mux says that the file holds nothing to play or analyse. */
export function remuxFoundNoStream(failure: string | null): boolean {
  return failure !== null && (failure.includes(NO_STREAM_MARK) || failure.startsWith(MISSING_FILE_MARK));
}

interface StopError {
  name: string;
  message: string;
}

/** Minimal shape of the recorder the engine drives (the web platform's MediaRecorder). */
export interface RecorderLike {
  readonly state: "inactive" | "recording" | "paused";
  ondataavailable: ((event: { data: Blob }) => void) | null;
  onstart: ((event: Event) => void) | null;
  onstop: ((event: Event) => void) | null;
  onerror: ((event: Event) => void) | null;
  start(timeslice?: number): void;
  stop(): void;
}

export interface RecorderConstructor {
  new (stream: MediaStream, options?: MediaRecorderOptions): RecorderLike;
  isTypeSupported?(type: string): boolean;
}

export interface RecorderDeps {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  invokeRaw: RawInvoke;
  emit(event: string, payload?: unknown): Promise<void>;
  mediaDevices(): Pick<MediaDevices, "getDisplayMedia" | "getUserMedia"> | undefined;
  recorderClass(): RecorderConstructor | undefined;
  /** The web view's transient user activation, where it reports one. */
  userActivation(): { isActive: boolean } | undefined;
  combineStreams(tracks: MediaStreamTrack[]): MediaStream;
  /** The wall clock (epoch ms): the moments the user reads. */
  now(): number;
  /** The monotonic clock (ms) that lengths are measured on, never stepped with the wall clock; `now` when absent. */
  monotonicNow?(): number;
  debugEnabled(): boolean;
}

export interface RecorderSnapshot extends RecorderState {
  diskSpaceWarning: DiskSpaceWarning | null;
}

interface Run {
  options: RunOptions;
  path: string | null;
  stopReason: StopReason | null;
  stopError: StopError | null;
  cancelled: boolean;
  queue: AppendQueue | null;
  pieces: number;
  startTime: number | null;
  /** The start on the monotonic clock, for the recording's length. */
  startMono: number | null;
  recorder: RecorderLike | null;
  screen: MediaStream | null;
  microphone: MediaStream | null;
  combined: MediaStream | null;
  diskTimer: ReturnType<typeof setInterval> | undefined;
  debug: boolean;
  /** The recorder has stopped and the ending runs. */
  ending: boolean;
  ended: boolean;
}

function newRun(options: RunOptions, debug: boolean): Run {
  return {
    options,
    path: null,
    stopReason: null,
    stopError: null,
    cancelled: false,
    queue: null,
    pieces: 0,
    startTime: null,
    startMono: null,
    recorder: null,
    screen: null,
    microphone: null,
    combined: null,
    diskTimer: undefined,
    debug,
    ending: false,
    ended: false,
  };
}

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) {
    try {
      track.stop();
    } catch {
      // A track that cannot be stopped is already gone.
    }
  }
}

function isGestureInvalidState(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const { name, message } = error as { name?: unknown; message?: unknown };
  return name === "InvalidStateError" && typeof message === "string" && message.toLowerCase().includes("getdisplaymedia");
}

export class ScreenRecorder {
  private state: RecorderState = IDLE_STATE;
  private warning: DiskSpaceWarning | null = null;
  private run: Run | null = null;
  private disposed = false;

  constructor(
    private readonly deps: RecorderDeps,
    private readonly onChange: (snapshot: RecorderSnapshot) => void = () => {},
  ) {}

  get snapshot(): RecorderSnapshot {
    return { ...this.state, diskSpaceWarning: this.warning };
  }

  private dispatch(action: RecorderAction): void {
    if (this.disposed) return;
    this.state = recorderReducer(this.state, action);
    this.onChange(this.snapshot);
  }

  private setWarning(warning: DiskSpaceWarning | null): void {
    if (this.disposed) return;
    this.warning = warning;
    this.onChange(this.snapshot);
  }

  private emit(event: string, payload: unknown): Promise<void> {
    return this.deps.emit(event, payload).catch((error: unknown) => console.error(`Failed to emit ${event}:`, error));
  }

  private debug(run: Run, ...args: unknown[]): void {
    if (run.debug) console.info("[screen-recording]", ...args);
  }

  // ---- start ------------------------------------------------------------------------------

  async start(options: RecordingOptions = {}): Promise<void> {
    if (this.state.status !== "idle" || this.run) {
      console.log(ALREADY_RUNNING_TEXT);
      return;
    }
    const activation = this.deps.userActivation();
    if (activation && !activation.isActive) {
      void this.emit(RECORDING_START_FAILED_EVENT, { message: GESTURE_REQUIRED_TEXT });
      return;
    }
    const run = newRun(runOptions(options), this.deps.debugEnabled());
    this.run = run;
    this.dispatch({ type: "START_CAPTURE" });
    try {
      await this.capture(run);
    } catch (error) {
      if (this.disposed) {
        await this.cleanUp(run);
        return;
      }
      let message: string;
      if (isGestureInvalidState(error)) {
        message = GESTURE_INVALID_STATE_TEXT;
      } else {
        console.error("Failed to start screen recording:", error);
        message = failureMessage(error) ?? START_FAILED_TEXT;
      }
      void this.emit(RECORDING_START_FAILED_EVENT, { message });
      this.dispatch({ type: "CAPTURE_FAILURE", error: message });
      await this.cleanUp(run);
    }
  }

  private async capture(run: Run): Promise<void> {
    const { frameRate, recordAudio, audioDeviceId, videoQualityMode } = run.options;
    const preset = QUALITY_PRESETS[videoQualityMode];
    const devices = this.deps.mediaDevices();
    if (!devices?.getDisplayMedia) throw new Error("Screen capture is not available in this window.");
    run.screen = await devices.getDisplayMedia({
      video: { frameRate: { ideal: frameRate, max: frameRate }, width: preset.width, height: preset.height },
      audio: false,
    });
    this.checkAlive(run);

    let recorded = run.screen;
    if (recordAudio) {
      try {
        run.microphone = await devices.getUserMedia({
          audio: audioDeviceId !== "default" ? { deviceId: { exact: audioDeviceId } } : true,
          video: false,
        });
        this.checkAlive(run);
        run.combined = this.deps.combineStreams([...run.screen.getVideoTracks(), ...run.microphone.getAudioTracks()]);
        recorded = run.combined;
      } catch (error) {
        if (this.disposed || run.ended) throw error;
        console.warn("Failed to access microphone, proceeding with screen audio only:", error);
      }
    }
    if (run.debug) {
      for (const track of recorded.getTracks()) this.debug(run, "track", track.kind, track.getSettings?.());
    }

    const Recorder = this.deps.recorderClass();
    if (!Recorder) throw new Error("Screen recording is not supported in this window.");
    const format = chooseRecorderFormat(Recorder.isTypeSupported?.bind(Recorder));
    const path = await this.deps.invoke<string>("create_unique_filepath_command", {
      requestId: `screen-recording-${this.deps.now()}`,
      sessionName: "screen-recordings",
      extension: format.extension,
      targetDirName: "videos",
      projectDirectory: null,
    });
    this.checkAlive(run);
    if (typeof path !== "string" || path === "") throw new Error("No file path for the recording.");
    run.path = path;
    this.startDiskCheck(run, path);

    run.queue = new AppendQueue({
      path,
      invokeRaw: this.deps.invokeRaw,
      onFailure: (message) => this.failRun(run, { name: "FileAppendError", message }),
      onBackpressure: (waiting, size) => {
        console.error("Recording write queue is too far behind; stopping recording to avoid OOM.", { bytesWaiting: waiting, pieceSize: size });
        this.failRun(run, { name: "WriteBackpressure", message: "Recording write queue could not keep up with the recording data rate." });
      },
      debug: run.debug ? (...args) => this.debug(run, ...args) : undefined,
    });

    const recorder = new Recorder(recorded, {
      mimeType: format.mimeType,
      videoBitsPerSecond: preset.videoBitsPerSecond,
      audioBitsPerSecond: preset.audioBitsPerSecond,
    });
    run.recorder = recorder;
    recorder.ondataavailable = (event) => this.onPiece(run, event.data);
    recorder.onstart = () => {
      void this.emit(RECORDING_STARTED_EVENT, { filePath: path, frameRate: run.options.frameRate, startTime: run.startTime });
    };
    recorder.onerror = (event) => {
      console.error("MediaRecorder error:", (event as { error?: unknown }).error ?? event);
      run.stopReason = "error";
      run.stopError = { name: "MediaRecorderError", message: "MediaRecorder error occurred during screen recording." };
      this.stopRecorder(run);
    };
    recorder.onstop = () => void this.end(run);

    const video = run.screen.getVideoTracks()[0];
    if (video) {
      video.addEventListener("ended", () => {
        if (run.ended) return;
        if (!run.stopReason) {
          run.stopReason = "source-ended";
          run.stopError = { name: "ScreenCaptureEnded", message: "Screen capture ended unexpectedly." };
        }
        this.stopRecorder(run);
      });
    }

    const startTime = this.deps.now();
    run.startTime = startTime;
    run.startMono = this.monotonicNow();
    recorder.start(PIECE_MS);
    this.dispatch({ type: "START_RECORDING", startTime });
    this.debug(run, "started", { path, mimeType: format.mimeType, frameRate: run.options.frameRate });
    // A cancel pressed while the screen was being chosen ends the recording as soon as it runs.
    if (run.cancelled) this.stopRecorder(run);
  }

  private monotonicNow(): number {
    return this.deps.monotonicNow ? this.deps.monotonicNow() : this.deps.now();
  }

  /** Throws when the provider went away while a capture step was waiting. */
  private checkAlive(run: Run): void {
    if (this.disposed || run.ended) throw new Error("The screen recording was abandoned.");
  }

  private onPiece(run: Run, data: Blob | null | undefined): void {
    if (!data || data.size === 0) return;
    run.pieces += 1;
    if (run.pieces <= 3 || run.pieces % 12 === 0) this.debug(run, "piece", run.pieces, data.size);
    if (run.stopReason === "error") return;
    if (!run.queue) return;
    run.queue.push(data);
  }

  private failRun(run: Run, error: StopError): void {
    if (!run.stopReason) run.stopReason = "error";
    run.stopError = error;
    this.stopRecorder(run);
  }

  private stopRecorder(run: Run): void {
    const recorder = run.recorder;
    if (this.run === run && this.state.status === "recording") this.dispatch({ type: "STOP_RECORDING" });
    if (recorder && recorder.state !== "inactive") {
      try {
        recorder.stop();
      } catch (error) {
        console.error("Failed to stop the recorder:", error);
      }
    }
  }

  // ---- disk check -------------------------------------------------------------------------

  private startDiskCheck(run: Run, path: string): void {
    const check = async () => {
      try {
        const folder = await this.deps.invoke<string>("path_dirname_command", { path });
        const space = await this.deps.invoke<{ availableBytes?: unknown }>("get_disk_space_command", { path: folder });
        const available = space?.availableBytes;
        if (typeof available !== "number" || !Number.isFinite(available)) throw new Error("No free space in the answer.");
        if (this.run === run && !run.ended) this.setWarning(diskSpaceWarning(available));
      } catch (error) {
        console.warn("Disk space check failed:", error);
      }
    };
    void check();
    run.diskTimer = setInterval(() => void check(), DISK_CHECK_MS);
  }

  // ---- stop, cancel -----------------------------------------------------------------------

  stop(): void {
    const run = this.run;
    if (!run || this.state.status !== "recording") return;
    if (!run.stopReason) run.stopReason = "user";
    this.stopRun(run);
  }

  cancel(): void {
    const run = this.run;
    if (!run || (this.state.status !== "recording" && this.state.status !== "capturing")) return;
    run.cancelled = true;
    run.stopReason = "cancelled";
    if (this.state.status === "recording") this.stopRun(run);
  }

  private stopRun(run: Run): void {
    this.dispatch({ type: "STOP_RECORDING" });
    if (run.recorder && run.recorder.state !== "inactive") this.stopRecorder(run);
    else if (!run.ending) void this.cleanUp(run);
  }

  // ---- the ending -------------------------------------------------------------------------

  private async end(run: Run): Promise<void> {
    if (run.ended || run.ending) return;
    run.ending = true;
    // The recording's length is its recorder's; draining and re-muxing come after it.
    const stoppedAt = this.monotonicNow();
    let reason: StopReason = run.stopReason ?? (run.cancelled ? "cancelled" : "error");
    if (reason === "error" && !run.stopError) run.stopError = { name: "UnexpectedStop", message: UNEXPECTED_STOP_TEXT };
    if (reason === "cancelled") run.cancelled = true;
    const path = run.path;

    if (reason !== "cancelled") {
      if (run.startTime === null || path === null) {
        await this.cleanUp(run);
        return;
      }
      await run.queue?.drained();
      if (run.queue?.failed) console.warn("The recording's last appends failed; the file keeps what was written before.");
      if (reason === "user" && (run.queue?.bytesWritten ?? 0) === 0) {
        await this.endWithNothingRecorded(run, path);
        return;
      }
      let remuxFailure: string | null = null;
      try {
        await this.deps.invoke("remux_video_command", { path });
      } catch (error) {
        remuxFailure = failureMessage(error) ?? String(error);
        // A file without a stream is a recording that caught nothing: its entry says so.
        if (remuxFailure.includes(NO_STREAM_MARK)) console.info("The recording holds no audio or video stream; it is listed as such:", path);
        else console.warn("Failed to remux video file (metadata may be incomplete):", error);
      }
      // Whole milliseconds: the clock's readings have fractions, and their difference (10310.999…)
      // is not a length the analysis command takes.
      const durationMs = Math.round(Math.max(0, stoppedAt - (run.startMono ?? stoppedAt)));
      const bytesWritten = run.queue?.bytesWritten ?? 0;
      const usable = (bytesWritten > 0 || run.pieces > 0) && durationMs >= MIN_USABLE_SOURCE_ENDED_MS;
      this.debug(run, "summary", { reason, durationMs, bytesWritten, pieces: run.pieces });
      if (reason === "error" || (reason === "source-ended" && !usable)) {
        void this.emit(RECORDING_FAILED_EVENT, { path, reason, message: run.stopError?.message ?? UNEXPECTED_STOP_TEXT });
      } else {
        void this.emit(RECORDING_FINISHED_EVENT, {
          path,
          durationMs,
          frameRate: run.options.frameRate,
          fileSizeBytes: bytesWritten,
          ...(remuxFoundNoStream(remuxFailure) ? { noStream: true } : {}),
        });
      }
      void this.emit(RECORDING_STOPPED_EVENT, { reason, path });
    } else {
      if (path !== null) {
        await run.queue?.drained();
        try {
          await this.deps.invoke("delete_file_command", { path, projectDirectory: null });
        } catch (error) {
          console.error("Failed to delete the cancelled recording:", error);
        }
      }
      reason = "cancelled";
      void this.emit(RECORDING_CANCELLED_EVENT, {});
      void this.emit(RECORDING_STOPPED_EVENT, { reason });
    }
    await this.cleanUp(run);
  }

  /**
   * A user stop before any byte reached the file ends like a start that was called off: there is
   * no recording, so nothing is re-muxed, listed or analysed. A file that an append may have begun
   * is deleted.
   */
  private async endWithNothingRecorded(run: Run, path: string): Promise<void> {
    this.debug(run, "summary", { reason: "user", bytesWritten: 0, pieces: run.pieces });
    if (run.pieces > 0) {
      try {
        await this.deps.invoke("delete_file_command", { path, projectDirectory: null });
      } catch (error) {
        console.warn("Failed to delete the empty recording:", error);
      }
    }
    void this.emit(RECORDING_START_FAILED_EVENT, { message: run.stopError?.message ?? NOTHING_RECORDED_TEXT });
    void this.emit(RECORDING_STOPPED_EVENT, { reason: "cancelled" });
    await this.cleanUp(run);
  }

  // ---- clean-up ---------------------------------------------------------------------------

  private async cleanUp(run: Run): Promise<void> {
    if (run.ended) return;
    run.ended = true;
    clearInterval(run.diskTimer);
    run.diskTimer = undefined;
    await run.queue?.drained();
    stopTracks(run.screen);
    stopTracks(run.microphone);
    stopTracks(run.combined);
    if (run.recorder) {
      run.recorder.ondataavailable = null;
      run.recorder.onstop = null;
      run.recorder.onerror = null;
    }
    if (this.run === run) this.run = null;
    this.setWarning(null);
    this.dispatch({ type: "RESET" });
  }

  /** The provider went away: stop what runs and forget it; nothing is reported any more. */
  dispose(): void {
    const run = this.run;
    this.disposed = true;
    if (!run) return;
    this.run = null;
    run.ended = true;
    clearInterval(run.diskTimer);
    if (run.recorder) {
      run.recorder.onstop = null;
      run.recorder.ondataavailable = null;
      if (run.recorder.state !== "inactive") {
        try {
          run.recorder.stop();
        } catch {
          // Already stopped.
        }
      }
    }
    stopTracks(run.screen);
    stopTracks(run.microphone);
    stopTracks(run.combined);
  }
}
