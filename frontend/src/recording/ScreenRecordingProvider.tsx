// The screen recording of the main window. It sits above the gate, so a recording survives view
// changes and the gate's screens; so do the outcomes waiting for the shell (see outcomes.ts).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { monotonicNow } from "@/lib/monotonic";
import { emit, invoke, invokeRaw } from "@/native";
import { useHudWindow } from "./hud-window";
import { OUTCOME_EVENTS, OutcomeInbox, outcomeOfEvent } from "./outcomes";
import { DEBUG_SWITCH, type DiskSpaceWarning, type RecordingOptions } from "./recording-config";
import { IDLE_STATE, ScreenRecorder, type RecorderConstructor, type RecorderDeps, type RecorderSnapshot, type RecorderStatus } from "./screen-recorder";
import { useNativeEvent } from "./use-native-event";

export const STOP_RECORDING_REQUEST_EVENT = "stop-recording-request";

export interface ScreenRecordingContextValue {
  status: RecorderStatus;
  /** The screen is being chosen or captured before the recorder runs. */
  isCapturing: boolean;
  /** Capturing or recording. */
  isRecording: boolean;
  /** Epoch ms when the recorder started. */
  startTime: number | null;
  error: string | null;
  diskSpaceWarning: DiskSpaceWarning | null;
  startRecording(options?: RecordingOptions): Promise<void>;
  stopRecording(): void;
  cancelRecording(): void;
  /** Recording outcomes and analysis answers waiting for the shell. */
  outcomes: OutcomeInbox;
}

const ScreenRecordingContext = createContext<ScreenRecordingContextValue | null>(null);

function debugEnabled(): boolean {
  try {
    return window.localStorage.getItem(DEBUG_SWITCH) === "true";
  } catch {
    return false;
  }
}

export function browserRecorderDeps(): RecorderDeps {
  return {
    invoke,
    invokeRaw: (cmd, body, headers) => invokeRaw(cmd, body, headers),
    emit,
    mediaDevices: () => (typeof navigator === "undefined" ? undefined : navigator.mediaDevices),
    recorderClass: () => (typeof MediaRecorder === "undefined" ? undefined : (MediaRecorder as unknown as RecorderConstructor)),
    userActivation: () => (typeof navigator === "undefined" ? undefined : (navigator as { userActivation?: { isActive: boolean } }).userActivation),
    combineStreams: (tracks) => new MediaStream(tracks),
    now: () => Date.now(),
    monotonicNow,
    debugEnabled,
  };
}

/** Forwards the four recording events to the outcome inbox, which holds them for the shell. */
function OutcomeEvents({ inbox }: { inbox: OutcomeInbox }) {
  return (
    <>
      {OUTCOME_EVENTS.map((event) => (
        <OutcomeEvent key={event} event={event} inbox={inbox} />
      ))}
    </>
  );
}

function OutcomeEvent({ event, inbox }: { event: string; inbox: OutcomeInbox }) {
  useNativeEvent(event, (payload) => {
    const outcome = outcomeOfEvent(event, payload);
    if (outcome) inbox.push(outcome);
  });
  return null;
}

export function ScreenRecordingProvider({ children, deps }: { children?: ReactNode; deps?: RecorderDeps }) {
  const [snapshot, setSnapshot] = useState<RecorderSnapshot>({ ...IDLE_STATE, diskSpaceWarning: null });
  const [inbox] = useState(() => new OutcomeInbox());
  const engine = useRef<ScreenRecorder | null>(null);
  const depsRef = useRef(deps);

  useEffect(() => {
    const recorder = new ScreenRecorder(depsRef.current ?? browserRecorderDeps(), setSnapshot);
    engine.current = recorder;
    return () => {
      if (engine.current === recorder) engine.current = null;
      recorder.dispose();
    };
  }, []);

  const startRecording = useCallback(async (options?: RecordingOptions) => {
    await engine.current?.start(options);
  }, []);
  const stopRecording = useCallback(() => engine.current?.stop(), []);
  const cancelRecording = useCallback(() => engine.current?.cancel(), []);

  useNativeEvent(STOP_RECORDING_REQUEST_EVENT, () => engine.current?.stop());

  const isCapturing = snapshot.status === "capturing";
  const isRecording = isCapturing || snapshot.status === "recording";
  useHudWindow(isRecording, snapshot.startTime);

  const value = useMemo<ScreenRecordingContextValue>(
    () => ({
      status: snapshot.status,
      isCapturing,
      isRecording,
      startTime: snapshot.startTime,
      error: snapshot.error,
      diskSpaceWarning: snapshot.diskSpaceWarning,
      startRecording,
      stopRecording,
      cancelRecording,
      outcomes: inbox,
    }),
    [snapshot, isCapturing, isRecording, startRecording, stopRecording, cancelRecording, inbox],
  );

  return (
    <ScreenRecordingContext.Provider value={value}>
      <OutcomeEvents inbox={inbox} />
      {children}
    </ScreenRecordingContext.Provider>
  );
}

export function useScreenRecording(): ScreenRecordingContextValue {
  const context = useContext(ScreenRecordingContext);
  if (!context) throw new Error("useScreenRecording must be used within a ScreenRecordingProvider");
  return context;
}
