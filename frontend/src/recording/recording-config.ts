// Screen recording's fixed values: quality presets, recorder formats, limits, and the run's
// options as the provider takes them.
import type { VideoQualityMode } from "@/state/stored-state";

export interface QualityPreset {
  width: { ideal: number; max: number };
  height: { ideal: number; max: number };
  videoBitsPerSecond: number;
  audioBitsPerSecond: number;
}

export const QUALITY_PRESETS: Readonly<Record<VideoQualityMode, QualityPreset>> = {
  low: { width: { ideal: 1280, max: 1920 }, height: { ideal: 720, max: 1080 }, videoBitsPerSecond: 2_500_000, audioBitsPerSecond: 48_000 },
  balanced: { width: { ideal: 1920, max: 2560 }, height: { ideal: 1080, max: 1440 }, videoBitsPerSecond: 5_000_000, audioBitsPerSecond: 64_000 },
  high: { width: { ideal: 2560, max: 3840 }, height: { ideal: 1440, max: 2160 }, videoBitsPerSecond: 8_000_000, audioBitsPerSecond: 96_000 },
};

/**
 * In order of preference; WebKitGTK's GStreamer recorder only writes the mp4 ones. Its encoder
 * holds to the H.264 level the type names, and level 3.0 (avc1.42E01E) refuses frames larger than
 * 720×576, so a level 5.1 baseline type (screens up to 4K) comes before it.
 */
export const RECORDER_FORMATS = [
  "video/webm;codecs=vp8,opus",
  "video/webm;codecs=vp9,opus",
  "video/webm;codecs=h264,opus",
  "video/mp4;codecs=h264,aac",
  "video/mp4;codecs=avc1.42E033,mp4a.40.2",
  "video/mp4;codecs=avc1.42E01E,mp4a.40.2",
] as const;
export const FALLBACK_RECORDER_FORMAT = "video/webm";

export const PIECE_MS = 5_000;
export const MAX_BYTES_WAITING = 128 * 1024 * 1024;
export const DISK_CHECK_MS = 10_000;
export const LOW_DISK_BYTES = 500 * 1024 * 1024;
export const CRITICAL_DISK_BYTES = 100 * 1024 * 1024;
/** A recording whose screen source ended is kept only when it ran at least this long. */
export const MIN_USABLE_SOURCE_ENDED_MS = 1_000;

export const DEBUG_SWITCH = "DEBUG_SCREEN_RECORDING";

export interface RecorderFormat {
  mimeType: string;
  extension: "mp4" | "webm";
}

/** The first format the recorder supports ("video/webm" when none is), with its extension. */
export function chooseRecorderFormat(isTypeSupported: ((type: string) => boolean) | undefined): RecorderFormat {
  let mimeType: string = FALLBACK_RECORDER_FORMAT;
  for (const candidate of RECORDER_FORMATS) {
    let supported = false;
    try {
      supported = isTypeSupported?.(candidate) === true;
    } catch {
      supported = false;
    }
    if (supported) {
      mimeType = candidate;
      break;
    }
  }
  return { mimeType, extension: mimeType.includes("mp4") ? "mp4" : "webm" };
}

export interface RecordingOptions {
  recordAudio?: boolean;
  audioDeviceId?: string;
  frameRate?: number;
  videoQualityMode?: string;
}

export interface RunOptions {
  recordAudio: boolean;
  audioDeviceId: string;
  frameRate: number;
  videoQualityMode: VideoQualityMode;
}

/** The run's options: defaults for what is missing, the frame rate held within 0.1 and 20. */
export function runOptions(options: RecordingOptions = {}): RunOptions {
  const rate = typeof options.frameRate === "number" && Number.isFinite(options.frameRate) ? options.frameRate : 5;
  const mode = options.videoQualityMode;
  return {
    recordAudio: typeof options.recordAudio === "boolean" ? options.recordAudio : true,
    audioDeviceId: typeof options.audioDeviceId === "string" && options.audioDeviceId !== "" ? options.audioDeviceId : "default",
    frameRate: Math.min(20, Math.max(0.1, rate)),
    videoQualityMode: mode === "low" || mode === "high" || mode === "balanced" ? mode : "balanced",
  };
}

export interface DiskSpaceWarning {
  level: "warn" | "critical";
  availableBytes: number;
}

export function diskSpaceWarning(availableBytes: number): DiskSpaceWarning | null {
  if (availableBytes < CRITICAL_DISK_BYTES) return { level: "critical", availableBytes };
  if (availableBytes < LOW_DISK_BYTES) return { level: "warn", availableBytes };
  return null;
}
