import { createContext, useContext, type Dispatch, type SetStateAction } from "react";
import type { StoredState, ViewId } from "@/state/stored-state";
import type { UnloadedCounts } from "@/state/use-stored-state";

/**
 * How the last dictation ended, as the user is told wherever they are: its transcript delivered
 * (copied, and pasted when that is on), copied but not pasted, stopped without a transcript (too
 * short, no speech), or failed.
 */
export interface DictationOutcome {
  kind: "delivered" | "not-pasted" | "stopped" | "failed";
  text: string;
}

/** The dictation's part of the shell state (driven by the dictation code). */
export interface DictationState {
  voiceRecording: boolean;
  voiceProcessing: boolean;
  /** Epoch ms when the running dictation started. */
  startedAt: number | null;
  /**
   * The same moment on the page's monotonic clock: the running time is measured from it, so a wall
   * clock set meanwhile does not move it.
   */
  startedMono: number | null;
  statusText: string | null;
  /** The last dictation's outcome until the next start (or until it is dismissed). */
  outcome: DictationOutcome | null;
}

/** What the shell shares with its views and header controls. */
export interface ShellContextValue {
  /** The stored state (recordings, transcripts, preferences, the active view). */
  stored: StoredState;
  setStored: Dispatch<SetStateAction<StoredState>>;
  /** True once the stored state has been read (or its read has failed). */
  storedLoaded: boolean;
  /** True once what is stored may be written over (the read succeeded). */
  storedPersisting: boolean;
  /** Items of each history list that are stored but still loading: a list's count includes them. */
  storedUnloaded: UnloadedCounts;
  activeView: ViewId;
  setActiveView(view: ViewId): void;
  dictation: DictationState;
  setDictation: Dispatch<SetStateAction<DictationState>>;
  /** The transcription model the server's configuration asks for. */
  transcriptionModel: string;
  /** The server address shown in Settings, and its setter for a new choice. */
  serverUrl: string;
  setServerUrl(url: string): void;
  /** The transient status line (shown in Studio); each message empties itself after its time. */
  statusText: string | null;
  showStatus(text: string, durationMs?: number): void;
}

export const ShellContext = createContext<ShellContextValue | null>(null);

export function useShell(): ShellContextValue {
  const context = useContext(ShellContext);
  if (!context) throw new Error("useShell must be used within the AppShell");
  return context;
}
