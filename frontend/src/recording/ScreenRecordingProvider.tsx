import { createContext, useContext, useMemo, type ReactNode } from "react";

/** What the shell needs to know of the screen recording (the recording itself lives here). */
export interface ScreenRecordingContextValue {
  /** The screen is being chosen or captured before the recorder runs. */
  isCapturing: boolean;
  isRecording: boolean;
}

const IDLE: ScreenRecordingContextValue = { isCapturing: false, isRecording: false };

const ScreenRecordingContext = createContext<ScreenRecordingContextValue>(IDLE);

export function ScreenRecordingProvider({ children }: { children?: ReactNode }) {
  const value = useMemo(() => IDLE, []);
  return <ScreenRecordingContext.Provider value={value}>{children}</ScreenRecordingContext.Provider>;
}

export function useScreenRecording(): ScreenRecordingContextValue {
  return useContext(ScreenRecordingContext);
}
