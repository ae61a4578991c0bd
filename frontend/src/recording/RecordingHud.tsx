// The page of the "hud" window: one pill with the recording dot, "REC", the running time and a
// stop button. It learns the recording from the main window's events.
import { useEffect, useState } from "react";
import { formatElapsed } from "@/lib/format";
import { elapsedSince, monotonicNow, monotonicStartOf } from "@/lib/monotonic";
import { cn } from "@/lib/utils";
import { emit, invoke, listen } from "@/native";
import { HUD_READY_EVENT, HUD_SYNC_EVENT, RECORDING_STARTED_EVENT, RECORDING_STOPPED_EVENT } from "./hud-window";

export const HUD_CLOCK_MS = 250;

function timeOf(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function RecordingHud() {
  const [isRecording, setRecording] = useState(false);
  // The recording's start on this page's monotonic clock, taken over from the wall-clock moment
  // that the events carry when it arrives: a wall clock set during the recording moves nothing.
  const [startTime, setStartTime] = useState<number | null>(null);
  const [now, setNow] = useState(() => monotonicNow());

  useEffect(() => {
    const timer = setInterval(() => setNow(monotonicNow()), HUD_CLOCK_MS);
    return () => clearInterval(timer);
  }, []);

  // Listens to the recording's events, and once the native side has every listener in place
  // (each registration answered), asks the main window for the recording: its answer, a
  // hud-sync to this window, then always finds the HUD listening and is shown at once.
  useEffect(() => {
    let gone = false;
    const stops: Array<() => void> = [];
    const show = (recording: boolean, start: number | null) => {
      setRecording(recording);
      setStartTime(start === null ? null : monotonicStartOf(start));
      setNow(monotonicNow());
    };
    const on = <T,>(event: string, handler: (payload: T) => void) =>
      listen<T>(event, (message) => {
        if (!gone) handler(message.payload);
      }).then((stop) => {
        if (gone) stop();
        else stops.push(stop);
      });
    Promise.all([
      on<{ isRecording?: unknown; startTime?: unknown } | null>(HUD_SYNC_EVENT, (payload) =>
        show(Boolean(payload?.isRecording), timeOf(payload?.startTime)),
      ),
      on<{ startTime?: unknown } | null>(RECORDING_STARTED_EVENT, (payload) => show(true, timeOf(payload?.startTime))),
      on(RECORDING_STOPPED_EVENT, () => setRecording(false)),
    ])
      .then(() => (gone ? undefined : emit(HUD_READY_EVENT, {})))
      .catch((error: unknown) => console.error("The HUD could not learn the recording:", error));
    return () => {
      gone = true;
      for (const stop of stops.splice(0)) stop();
    };
  }, []);

  const elapsed = isRecording && startTime !== null ? formatElapsed(elapsedSince(startTime, now)) : "0:00";

  return (
    <div className="pointer-events-none flex h-full w-full items-stretch p-1" data-testid="hud-root">
      <div
        role="status"
        aria-label="Screen recording"
        data-recording={isRecording}
        className="pointer-events-auto flex flex-1 items-center gap-2 rounded-full border border-white/10 bg-neutral-900/90 px-3 text-white shadow-lg"
      >
        <span className="relative flex size-2.5 shrink-0" data-testid="hud-dot">
          {isRecording ? <span className="absolute inline-flex size-full animate-ping rounded-full bg-red-500/70" /> : null}
          <span className={cn("relative inline-flex size-2.5 rounded-full", isRecording ? "bg-red-500" : "bg-neutral-500")} />
        </span>
        <span className="text-[10px] font-semibold tracking-[0.2em] text-white/80 uppercase">REC</span>
        <span className="flex-1 font-mono text-sm tabular-nums" data-testid="hud-time">
          {elapsed}
        </span>
        <button
          type="button"
          aria-label="Stop recording"
          title="Stop recording"
          disabled={!isRecording}
          className="flex size-6 shrink-0 cursor-pointer items-center justify-center rounded-full bg-red-600 transition-colors hover:bg-red-500 disabled:cursor-default disabled:bg-neutral-600"
          onClick={() => {
            invoke("stop_screen_recording", {}).catch(() => {});
          }}
        >
          <span aria-hidden className="size-2 rounded-[2px] bg-white" />
        </button>
      </div>
    </div>
  );
}
