// The "hud" window: its definition, where it goes on the main window's monitor, and the steps
// that create, place, show and hide it as the recording starts and ends.
import { useEffect, useRef } from "react";
import {
  createWindow,
  currentMonitor,
  emitTo,
  getWindow,
  type LogicalPosition,
  type Monitor,
  type NativeWindowHandle,
  type WindowOptions,
} from "@/native";
import { failureMessage } from "./append-queue";
import { useNativeEvent } from "./use-native-event";

export const HUD_LABEL = "hud";
export const HUD_WIDTH = 188;
export const HUD_HEIGHT = 44;
export const HUD_MARGIN = 12;

export const HUD_SYNC_EVENT = "vantrel:hud-sync";
/** Sent by the HUD page once it listens, so that it learns a recording that began before it loaded. */
export const HUD_READY_EVENT = "vantrel:hud-ready";
export const RECORDING_STARTED_EVENT = "vantrel:recording-started";
export const RECORDING_STOPPED_EVENT = "vantrel:recording-stopped";

export const HUD_WINDOW_OPTIONS: WindowOptions = {
  url: "index.html#hud",
  width: HUD_WIDTH,
  height: HUD_HEIGHT,
  decorations: false,
  transparent: true,
  alwaysOnTop: true,
  resizable: false,
  shadow: false,
  skipTaskbar: true,
  focus: false,
  visible: false,
};

export interface HudSync {
  isRecording: boolean;
  startTime: number | null;
}

/**
 * The bottom-right corner of the monitor's work area, 12 logical pixels in, never beyond its
 * top-left. Null without a monitor.
 */
export function hudPosition(monitor: Monitor | null): LogicalPosition | null {
  if (!monitor) return null;
  const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
  const x0 = monitor.workArea.position.x / scale;
  const y0 = monitor.workArea.position.y / scale;
  const w = monitor.workArea.size.width / scale;
  const h = monitor.workArea.size.height / scale;
  const place = (start: number, length: number, size: number) =>
    Math.max(Math.ceil(start), Math.min(Math.floor(start + length - size - HUD_MARGIN), Math.floor(start + Math.max(0, length - size))));
  return { x: place(x0, w, HUD_WIDTH), y: place(y0, h, HUD_HEIGHT) };
}

function isWindowNotFound(error: unknown): boolean {
  return (failureMessage(error) ?? String(error)).toLowerCase().includes("window not found");
}

async function createHud(position: LogicalPosition | null): Promise<NativeWindowHandle> {
  try {
    return await createWindow(HUD_LABEL, { ...HUD_WINDOW_OPTIONS, ...(position ?? {}) });
  } catch (error) {
    throw new Error(failureMessage(error) ?? "Failed to create HUD window");
  }
}

/** One round: create the window when a recording needs it, then sync, place and show or hide it. */
export async function manageHudWindow(sync: HudSync): Promise<void> {
  try {
    let hud = await getWindow(HUD_LABEL);
    const position = hudPosition(await currentMonitor());
    if (!hud && sync.isRecording) hud = await createHud(position);
    if (!hud) return;
    await emitTo(HUD_LABEL, HUD_SYNC_EVENT, sync).catch(() => {});
    if (sync.isRecording) {
      if (position) await hud.setPosition(position);
      try {
        await hud.show();
      } catch (error) {
        if (!isWindowNotFound(error)) throw error;
        hud = await createHud(position);
        if (position) await hud.setPosition(position);
        await hud.show();
      }
    } else {
      try {
        await hud.hide();
      } catch (error) {
        if (!isWindowNotFound(error)) throw error;
      }
    }
  } catch (error) {
    console.error("Failed to manage HUD window:", error);
  }
}

/**
 * Keeps the HUD window in step with the recording flag and start time. Rounds run one after
 * the other, so a quick start and stop never create the window twice.
 */
export function useHudWindow(isRecording: boolean, startTime: number | null): void {
  const chain = useRef<Promise<void>>(Promise.resolve());
  const latest = useRef<HudSync>({ isRecording, startTime });
  latest.current = { isRecording, startTime };

  useEffect(() => {
    const sync: HudSync = { isRecording, startTime };
    chain.current = chain.current.then(() => manageHudWindow(sync));
  }, [isRecording, startTime]);

  useNativeEvent(HUD_READY_EVENT, () => {
    emitTo(HUD_LABEL, HUD_SYNC_EVENT, latest.current).catch(() => {});
  });
}
