// The shell's background steps: its clock, the tray state, the server address shown in Settings
// and the transcription model. Each drops its outcome once the shell has gone away.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { EU_SERVER_URL, US_SERVER_URL, trimServerUrl } from "@/lib/servers";
import { emit, invoke } from "@/native";
import { DEFAULT_TRANSCRIPTION_MODEL } from "@/state/stored-state";
import { createViewClock, type ViewClockSource } from "./view-clock";

export const BUSY_CLOCK_MS = 250;
export const IDLE_CLOCK_MS = 30_000;

/**
 * The views' "now": 4 Hz while something records, every 30 s otherwise, and at once when an item
 * newer than it is added (`newestItemAt`, the newest `createdAt`), before the item is shown: an item
 * made between two idle ticks (a transcript after a long wait for the server) is never shown as
 * made in the future. The shell holds the clock without rendering at its ticks; only what reads
 * it (`useViewNow`, `useRelativeTime`) follows them.
 */
export function useViewClock(recording: boolean, newestItemAt: number | null = null): ViewClockSource {
  const [clock] = useState(() => createViewClock());
  useEffect(() => {
    clock.tick(Date.now());
    const timer = setInterval(() => clock.tick(Date.now()), recording ? BUSY_CLOCK_MS : IDLE_CLOCK_MS);
    return () => clearInterval(timer);
  }, [clock, recording]);
  // The new item renders in this pass and reads the time moved on; the items already shown are
  // told before the page is painted.
  const caughtUp = useRef(false);
  if (newestItemAt !== null && newestItemAt > clock.now()) {
    clock.advance(Date.now());
    caughtUp.current = true;
  }
  useLayoutEffect(() => {
    if (!caughtUp.current) return;
    caughtUp.current = false;
    clock.tick(clock.now());
  }, [clock, newestItemAt]);
  return clock;
}

/** The newest `createdAt` among the items, or null for none. */
export function newestCreatedAt(...lists: readonly (readonly { createdAt: number }[])[]): number | null {
  let newest: number | null = null;
  for (const list of lists) {
    for (const item of list) {
      if (Number.isFinite(item.createdAt) && (newest === null || item.createdAt > newest)) newest = item.createdAt;
    }
  }
  return newest;
}

export type TrayState = "idle" | "video_recording" | "voice_recording" | "voice_processing";

export function trayStateOf(screenBusy: boolean, voiceRecording: boolean, voiceProcessing: boolean): TrayState {
  if (screenBusy) return "video_recording";
  if (voiceRecording) return "voice_recording";
  if (voiceProcessing) return "voice_processing";
  return "idle";
}

/** Emits "vantrel:tray-state" when the shell mounts and whenever one of the flags changes. */
export function useTrayState(capturing: boolean, recording: boolean, voiceRecording: boolean, voiceProcessing: boolean) {
  useEffect(() => {
    const state = trayStateOf(capturing || recording, voiceRecording, voiceProcessing);
    emit("vantrel:tray-state", { state }).catch(() => {});
  }, [capturing, recording, voiceRecording, voiceProcessing]);
}

/**
 * The server address for Settings: the selected one, else one picked by the detected region
 * and stored; the EU address when nothing better is known.
 */
export function useServerAddress(): [string, (url: string) => void] {
  const [serverUrl, setServerUrlState] = useState(EU_SERVER_URL);
  useEffect(() => {
    let cancelled = false;
    void (async () => {
      let shown = EU_SERVER_URL;
      try {
        const selected = await invoke<string | null>("get_selected_server_url_command");
        const trimmed = typeof selected === "string" ? trimServerUrl(selected) : "";
        if (trimmed !== "") {
          shown = trimmed;
        } else {
          let region: string | undefined;
          try {
            region = (await invoke<{ region?: string }>("detect_user_region_command"))?.region;
          } catch {
            region = undefined;
          }
          const picked = region === "us" ? US_SERVER_URL : EU_SERVER_URL;
          await invoke("set_selected_server_url_command", { url: picked });
          shown = picked;
        }
      } catch {
        shown = EU_SERVER_URL;
      }
      if (!cancelled) setServerUrlState(shown);
    })();
    return () => {
      cancelled = true;
    };
  }, []);
  const setServerUrl = useCallback((url: string) => setServerUrlState(url), []);
  return [serverUrl, setServerUrl];
}

/** The transcription model named by the server's configuration for voice transcription. */
export function useTranscriptionModel(userId: string | null, authLoading: boolean, serverUrl: string): string {
  const [model, setModel] = useState(DEFAULT_TRANSCRIPTION_MODEL);
  useEffect(() => {
    if (userId === null || authLoading) return;
    let cancelled = false;
    void (async () => {
      try {
        await invoke("fetch_runtime_ai_config");
        const configs = await invoke<Record<string, { model?: unknown } | null> | null>("get_default_task_configurations");
        const named = configs?.voice_transcription?.model;
        const trimmed = typeof named === "string" ? named.trim() : "";
        if (!cancelled && trimmed !== "") setModel(trimmed);
      } catch {
        if (!cancelled) setModel(DEFAULT_TRANSCRIPTION_MODEL);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [userId, authLoading, serverUrl]);
  return model;
}
