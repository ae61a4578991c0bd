// Studio's part of the shell: the recording outcomes and analysis answers applied to the stored
// state, the analysis runs, the undo histories, refinement drafts and search text (kept while
// the user moves between views), and the tray's start request.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type Dispatch,
  type ReactNode,
  type RefObject,
  type SetStateAction,
} from "react";
import { useAuth } from "@/auth/AuthProvider";
import { invoke } from "@/native";
import { failureMessage } from "@/recording/append-queue";
import type { ShellOutcome } from "@/recording/outcomes";
import { recordingOptionsFromPreferences } from "@/recording/RecordingControls";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import { useNativeEvent } from "@/recording/use-native-event";
import { useShell } from "@/shell/ShellContext";
import type { AnalysisAttempt, RecordingEntry } from "@/state/stored-state";
import {
  analysisText,
  buildAnalysisPrompt,
  interruptStaleAttempts,
  isRunning,
  newAttemptId,
  previousOutput,
  updateAttempt,
} from "./analysis";
import { historyOf, pruneHistories, recordEdit, redo, undo, type Histories } from "./undo-history";

export const TRAY_START_RECORDING_EVENT = "tray-start-recording";
export const ANALYZE_COMMAND = "vantrel_analyze_video_command";

export const STATUS_TEXTS = {
  saved: "Recording saved. Sign in to run automatic analysis.",
  cancelled: "Recording canceled.",
  sourceEnded: "Screen sharing ended before the app could finalize recording.",
  unexpected: "Screen recording stopped unexpectedly.",
  startFailed: "Failed to start screen recording.",
  removed: "Recording removed.",
  cleared: "Recording history cleared.",
  revealFailed: "Unable to open video location.",
} as const;

export function historyKey(path: string, attemptId: string): string {
  return `${path}::${attemptId}`;
}

export interface StudioSessionValue {
  /** Starts a run for the recording; a refinement passes its instruction (possibly empty). */
  runAnalysis(recording: RecordingEntry, refinement?: { instruction: string }): void;
  /** A run of this recording is on its way. */
  isAnalyzing(recording: RecordingEntry): boolean;
  histories: Histories;
  editAnalysis(path: string, attemptId: string, text: string): void;
  undoAnalysis(path: string, attemptId: string): void;
  redoAnalysis(path: string, attemptId: string): void;
  canUndo(path: string, attemptId: string): boolean;
  canRedo(path: string, attemptId: string): boolean;
  drafts: Readonly<Record<string, string>>;
  setDraft(attemptId: string, text: string): void;
  search: string;
  setSearch: Dispatch<SetStateAction<string>>;
  /** The box around the search field (Cmd/Ctrl+K focuses the field in it). */
  searchRef: RefObject<HTMLDivElement | null>;
  clearDialogOpen: boolean;
  setClearDialogOpen(open: boolean): void;
  clearAllRecordings(): void;
  deleteRecording(path: string): void;
}

const StudioSessionContext = createContext<StudioSessionValue | null>(null);

export function useStudioSession(): StudioSessionValue {
  const context = useContext(StudioSessionContext);
  if (!context) throw new Error("useStudioSession must be used within the StudioSession");
  return context;
}

function attemptsOf(recording: RecordingEntry): AnalysisAttempt[] {
  return Array.isArray(recording.attempts) ? recording.attempts : [];
}

export function StudioSession({ children }: { children?: ReactNode }) {
  const shell = useShell();
  const { stored, setStored, storedLoaded, storedPersisting, showStatus, activeView } = shell;
  const auth = useAuth();
  const recording = useScreenRecording();
  const inbox = recording.outcomes;

  const [histories, setHistories] = useState<Histories>(() => new Map());
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const [search, setSearch] = useState("");
  const [clearDialogOpen, setClearDialogOpen] = useState(false);
  const [, setPendingTick] = useState(0);
  const searchRef = useRef<HTMLDivElement | null>(null);

  const latest = useRef({ stored, user: auth.user, recording, activeView, histories });
  latest.current = { stored, user: auth.user, recording, activeView, histories };

  // ---- analysis runs ----------------------------------------------------------------------

  const isAnalyzing = useCallback(
    (entry: RecordingEntry) => isRunning({ ...entry, attempts: attemptsOf(entry) }) || [...inbox.pendingAttempts.values()].includes(entry.path),
    [inbox],
  );

  const runAnalysis = useCallback(
    (entry: RecordingEntry, refinement?: { instruction: string }) => {
      const attempts = attemptsOf(entry);
      if (isRunning({ ...entry, attempts }) || [...inbox.pendingAttempts.values()].includes(entry.path)) return;
      const prompt = buildAnalysisPrompt(entry.goal, previousOutput(attempts), refinement?.instruction);
      const now = Date.now();
      const attempt: AnalysisAttempt = {
        id: newAttemptId(now),
        createdAt: now,
        prompt,
        ...(refinement ? { feedback: refinement.instruction } : {}),
        status: "running",
      };
      inbox.pendingAttempts.set(attempt.id, entry.path);
      setStored((s) => ({
        ...s,
        recordings: s.recordings.map((r) => (r.path === entry.path ? { ...r, attempts: [attempt, ...attemptsOf(r)] } : r)),
      }));
      setPendingTick((n) => n + 1);
      const settle = (result: { ok: true; value: unknown } | { ok: false; error: string }) =>
        inbox.push({ kind: "analysis-settled", path: entry.path, attemptId: attempt.id, result });
      invoke<unknown>(ANALYZE_COMMAND, {
        videoPath: entry.path,
        prompt,
        // Entries stored before lengths were whole milliseconds may hold fractions.
        durationMs: Math.round(entry.durationMs),
        framerate: Math.max(1, Math.round(entry.frameRate)),
        model: null,
        temperature: null,
        systemPrompt: null,
      }).then(
        (value) => settle({ ok: true, value }),
        (error: unknown) => settle({ ok: false, error: failureMessage(error) ?? String(error) }),
      );
    },
    [inbox, setStored],
  );

  // ---- outcomes ---------------------------------------------------------------------------

  const apply = useCallback(
    (outcome: ShellOutcome) => {
      switch (outcome.kind) {
        case "recording-finished": {
          const entry: RecordingEntry = { ...outcome.payload, createdAt: Date.now(), attempts: [] };
          setStored((s) => ({
            ...s,
            recordings: [entry, ...s.recordings.filter((r) => r.path !== entry.path)],
            selectedPath: entry.path,
            activeView: "studio",
          }));
          // A file without any stream holds nothing to analyse: it is never sent on its own.
          if (latest.current.stored.autoProcessOnStop && entry.noStream !== true) {
            if (latest.current.user) runAnalysis(entry);
            else showStatus(STATUS_TEXTS.saved, 2_500);
          }
          break;
        }
        case "recording-cancelled":
          showStatus(STATUS_TEXTS.cancelled, 1_500);
          break;
        case "recording-failed": {
          const { message, reason } = outcome.payload;
          const text = message || (reason === "source-ended" ? STATUS_TEXTS.sourceEnded : STATUS_TEXTS.unexpected);
          showStatus(text, 3_500);
          break;
        }
        case "recording-start-failed":
          showStatus(outcome.payload.message || STATUS_TEXTS.startFailed, 3_500);
          break;
        case "analysis-settled": {
          const { path, attemptId, result } = outcome;
          setStored((s) => ({
            ...s,
            recordings: updateAttempt(s.recordings, path, attemptId, (attempt) => {
              const { error: _error, result: _result, ...rest } = attempt;
              return result.ok ? { ...rest, status: "done", result: result.value } : { ...rest, status: "error", error: result.error };
            }),
          }));
          setPendingTick((n) => n + 1);
          break;
        }
      }
    },
    [setStored, showStatus, runAnalysis],
  );

  // Outcomes are taken only once the stored state may be written, so none is lost to a reload.
  useEffect(() => {
    if (!storedLoaded || !storedPersisting) return;
    return inbox.attach(apply);
  }, [inbox, apply, storedLoaded, storedPersisting]);

  // Runs that ended with an earlier page are no longer running.
  useEffect(() => {
    if (!storedLoaded) return;
    if (interruptStaleAttempts(stored.recordings, inbox.pendingAttempts) !== stored.recordings) {
      setStored((s) => ({ ...s, recordings: interruptStaleAttempts(s.recordings, inbox.pendingAttempts) }));
    }
  }, [storedLoaded, stored.recordings, inbox, setStored]);

  // Undo histories only of attempts that still have analysis text.
  useEffect(() => {
    const keep = new Set<string>();
    for (const entry of stored.recordings) {
      for (const attempt of attemptsOf(entry)) {
        if (analysisText(attempt) !== null) keep.add(historyKey(entry.path, attempt.id));
      }
    }
    setHistories((h) => pruneHistories(h, keep));
  }, [stored.recordings]);

  // ---- editing ----------------------------------------------------------------------------

  const currentText = (path: string, attemptId: string): string | null => {
    const entry = latest.current.stored.recordings.find((r) => r.path === path);
    const attempt = entry ? attemptsOf(entry).find((a) => a.id === attemptId) : undefined;
    return attempt ? analysisText(attempt) : null;
  };
  const currentTextRef = useRef(currentText);
  currentTextRef.current = currentText;

  const setAnalysis = useCallback(
    (path: string, attemptId: string, text: string) =>
      setStored((s) => ({
        ...s,
        recordings: updateAttempt(s.recordings, path, attemptId, (attempt) => ({
          ...attempt,
          result: { ...(attempt.result as Record<string, unknown>), analysis: text },
        })),
      })),
    [setStored],
  );

  const editAnalysis = useCallback(
    (path: string, attemptId: string, text: string) => {
      const current = currentTextRef.current(path, attemptId);
      if (current === null || current === text) return;
      const key = historyKey(path, attemptId);
      const next = recordEdit(latest.current.histories, key, current, text);
      latest.current.histories = next;
      setHistories(next);
      setAnalysis(path, attemptId, text);
    },
    [setAnalysis],
  );

  const step = useCallback(
    (direction: "undo" | "redo", path: string, attemptId: string) => {
      const current = currentTextRef.current(path, attemptId);
      if (current === null) return;
      const key = historyKey(path, attemptId);
      const moved = (direction === "undo" ? undo : redo)(latest.current.histories, key, current);
      if (!moved) return;
      latest.current.histories = moved.histories;
      setHistories(moved.histories);
      setAnalysis(path, attemptId, moved.text);
    },
    [setAnalysis],
  );
  const undoAnalysis = useCallback((path: string, attemptId: string) => step("undo", path, attemptId), [step]);
  const redoAnalysis = useCallback((path: string, attemptId: string) => step("redo", path, attemptId), [step]);
  const canUndo = useCallback((path: string, id: string) => historyOf(histories, historyKey(path, id)).past.length > 0, [histories]);
  const canRedo = useCallback((path: string, id: string) => historyOf(histories, historyKey(path, id)).future.length > 0, [histories]);

  const setDraft = useCallback((attemptId: string, text: string) => setDrafts((d) => ({ ...d, [attemptId]: text })), []);

  // ---- deleting and clearing --------------------------------------------------------------

  const deleteRecording = useCallback(
    (path: string) => {
      setStored((s) => ({
        ...s,
        recordings: s.recordings.filter((r) => r.path !== path),
        selectedPath: s.selectedPath === path ? null : s.selectedPath,
      }));
      showStatus(STATUS_TEXTS.removed, 1_500);
    },
    [setStored, showStatus],
  );

  const clearAllRecordings = useCallback(() => {
    setStored((s) => ({ ...s, recordings: [], selectedPath: null }));
    setDrafts({});
    setSearch("");
    setClearDialogOpen(false);
    showStatus(STATUS_TEXTS.cleared, 1_800);
  }, [setStored, showStatus]);

  // ---- requests from the tray and the keyboard --------------------------------------------

  useNativeEvent(TRAY_START_RECORDING_EVENT, () => {
    const { recording: r, stored: s } = latest.current;
    if (!r.isRecording) void r.startRecording(recordingOptionsFromPreferences(s.preferences));
  });

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== "k" || event.altKey) return;
      event.preventDefault();
      if (latest.current.activeView === "studio") searchRef.current?.querySelector("input")?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const value = useMemo<StudioSessionValue>(
    () => ({
      runAnalysis,
      isAnalyzing,
      histories,
      editAnalysis,
      undoAnalysis,
      redoAnalysis,
      canUndo,
      canRedo,
      drafts,
      setDraft,
      search,
      setSearch,
      searchRef,
      clearDialogOpen,
      setClearDialogOpen,
      clearAllRecordings,
      deleteRecording,
    }),
    [
      runAnalysis,
      isAnalyzing,
      histories,
      editAnalysis,
      undoAnalysis,
      redoAnalysis,
      canUndo,
      canRedo,
      drafts,
      setDraft,
      search,
      clearDialogOpen,
      clearAllRecordings,
      deleteRecording,
    ],
  );

  return <StudioSessionContext.Provider value={value}>{children}</StudioSessionContext.Provider>;
}
