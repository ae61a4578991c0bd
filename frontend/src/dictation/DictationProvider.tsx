// The dictation as the page drives it: start and stop, the native progress events, the cleaned
// transcript (copied, pasted, kept), refinement, and the Voice view's editing state that the
// shell keeps across view changes (undo histories, refinement drafts, the clear dialog).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAuth } from "@/auth/AuthProvider";
import { ConfirmDialog } from "@/components/ui";
import { monotonicStartOf } from "@/lib/monotonic";
import { invoke, listen } from "@/native";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import { useShell, type DictationOutcome } from "@/shell/ShellContext";
import type { StoredState, VoiceItem } from "@/state/stored-state";
import { copyText } from "./clipboard";
import { cleanTranscript, failureText, newItemId, refinementModelFor } from "./transcript";

export const DICTATION_EVENT = "native_dictation_event";
export const TRANSCRIPT_READY_MS = 1_400;
export const ENTRY_REMOVED_MS = 1_500;
export const UNDO_LIMIT = 100;
/** How long the notice of a delivered transcript stays in the view the user is on. */
export const DELIVERED_NOTICE_MS = 4_000;
/** The status while a start is on its way; the header's button shows it too. */
export const PREPARING_MICROPHONE_TEXT = "Preparing microphone...";
/**
 * The beginning of the paste command's failure when another window came to the front after the
 * dictation stopped (the native `platform::kNotPastedMessage`): the transcript is on the
 * clipboard and that failure is the notice.
 */
export const NOT_PASTED_PREFIX = "Transcript copied, not pasted:";
/** The status of a failed dictation whose failure has no text of its own. */
export const DICTATION_FAILED_TEXT = "Dictation failed.";

/**
 * The outcome of a dictation that failed with `text` (its status, as the failure gives it): shown
 * outside Voice, the notice names what failed before that text.
 */
export function failedDictation(text: string): DictationOutcome {
  // A text that says so already (the native side's failures of the recording itself) is shown as it is.
  const said = text === DICTATION_FAILED_TEXT || text.startsWith("Dictation failed: ");
  return { kind: "failed", text: said ? text : `Dictation failed: ${text}` };
}

export interface DictationEventPayload {
  eventType?: string | null;
  startedAt?: number | null;
  durationMs?: number | null;
  text?: string | null;
  message?: string | null;
}

export interface UndoHistory {
  past: string[];
  future: string[];
}

export interface DictationControls {
  /** The native side knows that transcripts are delivered here (the voice shortcut may register). */
  listening: boolean;
  /** A start is on its way: this page's start command, or a start the native side announced ("starting"). */
  starting: boolean;
  toggleVoiceRecording(): void;
  refineVoiceItem(id: string, instruction?: string): Promise<void>;
  /** Transcripts being refined, by id. */
  refiningIds: ReadonlySet<string>;
  clearVoiceHistory(): void;
  performClearVoiceHistory(): void;
  deleteVoiceItem(id: string): void;
  /** Sets the dictation status text; with a duration it clears itself after that time. */
  setDictationStatus(text: string | null, durationMs?: number): void;
  /** The Voice view's refinement drafts, by transcript id. */
  voiceDrafts: Readonly<Record<string, string>>;
  setVoiceDraft(id: string, text: string): void;
  /** Edits the transcript's shown text (its refinement when it has one), keeping undo steps. */
  editVoiceText(id: string, text: string): void;
  undoVoiceText(id: string): void;
  redoVoiceText(id: string): void;
  voiceHistory(id: string): UndoHistory;
}

const DictationContext = createContext<DictationControls | null>(null);

export function useDictation(): DictationControls {
  const context = useContext(DictationContext);
  if (!context) throw new Error("useDictation must be used within the DictationProvider");
  return context;
}

/** The text a transcript shows and edits: its refinement when it has one, else its text. */
export function shownText(item: VoiceItem): string {
  return typeof item.refinedText === "string" ? item.refinedText : item.text;
}

function withShownText(item: VoiceItem, text: string): VoiceItem {
  return typeof item.refinedText === "string" ? { ...item, refinedText: text } : { ...item, text };
}

function pushLimited(list: readonly string[], entry: string): string[] {
  const next = [...list, entry];
  return next.length > UNDO_LIMIT ? next.slice(next.length - UNDO_LIMIT) : next;
}

const NO_HISTORY: UndoHistory = { past: [], future: [] };

export function DictationProvider({ children }: { children?: ReactNode }) {
  const shell = useShell();
  const { stored, setStored, storedLoaded, dictation, setDictation, transcriptionModel } = shell;
  const auth = useAuth();
  const { isRecording } = useScreenRecording();

  const [starting, setStarting] = useState(false);
  const [nativeStarting, setNativeStarting] = useState(false);
  const [listening, setListening] = useState(false);
  const [refiningIds, setRefiningIds] = useState<ReadonlySet<string>>(() => new Set());
  const [clearOpen, setClearOpen] = useState(false);
  const [voiceDrafts, setVoiceDrafts] = useState<Record<string, string>>({});
  const [histories, setHistories] = useState<Record<string, UndoHistory>>({});

  // The handlers run from events and promises: they read the latest state through refs.
  const latest = useRef({ stored, dictation, starting, isRecording, auth, transcriptionModel, refiningIds });
  latest.current = { stored, dictation, starting, isRecording, auth, transcriptionModel, refiningIds };
  const startingRef = useRef(false);
  // The native side announced a start (from the voice shortcut, the tray or this page) that has
  // not reported its outcome yet: a toggle now stops it.
  const nativeStartingRef = useRef(false);
  const refiningRef = useRef(new Set<string>());
  const statusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const outcomeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  const cancelStatusTimer = useCallback(() => {
    if (statusTimer.current !== undefined) clearTimeout(statusTimer.current);
    statusTimer.current = undefined;
  }, []);

  const setStatus = useCallback(
    (statusText: string | null) => {
      if (mounted.current) setDictation((d) => (d.statusText === statusText ? d : { ...d, statusText }));
    },
    [setDictation],
  );

  // The outcome shown outside Voice (which shows the status line instead); null from a start on.
  // A delivered transcript's notice clears itself, the others stay until the next start.
  const setOutcome = useCallback(
    (outcome: DictationOutcome | null) => {
      clearTimeout(outcomeTimer.current);
      outcomeTimer.current = undefined;
      if (!mounted.current) return;
      setDictation((d) => (d.outcome === outcome ? d : { ...d, outcome }));
      if (outcome?.kind === "delivered") {
        outcomeTimer.current = setTimeout(() => {
          outcomeTimer.current = undefined;
          if (mounted.current) setDictation((d) => (d.outcome === outcome ? { ...d, outcome: null } : d));
        }, DELIVERED_NOTICE_MS);
      }
    },
    [setDictation],
  );

  const setDictationStatus = useCallback(
    (text: string | null, durationMs?: number) => {
      if (durationMs !== undefined) {
        cancelStatusTimer();
        statusTimer.current = setTimeout(() => {
          statusTimer.current = undefined;
          setStatus(null);
        }, durationMs);
      }
      setStatus(text);
    },
    [cancelStatusTimer, setStatus],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      cancelStatusTimer();
      clearTimeout(outcomeTimer.current);
    };
  }, [cancelStatusTimer]);

  // The stored transcription model follows the requested one; the refinement model stays allowed.
  useEffect(() => {
    if (!storedLoaded) return;
    setStored((s) => {
      const prefs = s.voicePreferences;
      const refinementModel = refinementModelFor(prefs.refinementModel);
      if (prefs.transcriptionModel === transcriptionModel && prefs.refinementModel === refinementModel) return s;
      return { ...s, voicePreferences: { ...prefs, transcriptionModel, refinementModel } };
    });
  }, [storedLoaded, transcriptionModel, setStored]);

  // Undo histories and drafts of transcripts that are gone are dropped.
  useEffect(() => {
    // The transcripts' ids, gathered only when there is a history or a draft to check.
    let known: Set<string> | undefined;
    const ids = () => (known ??= new Set(stored.voiceItems.map((item) => item.id)));
    const prune = <T,>(record: Record<string, T>): Record<string, T> => {
      const keys = Object.keys(record);
      if (keys.every((key) => ids().has(key))) return record;
      return Object.fromEntries(keys.filter((key) => ids().has(key)).map((key) => [key, record[key]]));
    };
    setHistories(prune);
    setVoiceDrafts(prune);
  }, [stored.voiceItems]);

  const start = useCallback(async () => {
    const { dictation: d, isRecording: screen, auth: a, stored: s, transcriptionModel: model } = latest.current;
    if (d.voiceRecording || d.voiceProcessing || startingRef.current || nativeStartingRef.current || screen) return;
    if (!a.user || a.loading) {
      setStatus("Sign in to use voice dictation.");
      return;
    }
    startingRef.current = true;
    setStarting(true);
    setOutcome(null);
    setStatus(PREPARING_MICROPHONE_TEXT);
    const language = (s.voicePreferences.languageCode ?? "").trim();
    const prompt = (s.voicePreferences.vocabularyHints ?? "").trim();
    try {
      await invoke("start_native_dictation_command", {
        language: language === "" ? null : language,
        prompt: prompt === "" ? null : prompt,
        model: model || null,
      });
    } catch (failure) {
      cancelStatusTimer();
      const text = failureText(failure, "Microphone access failed.");
      setStatus(text);
      setOutcome(failedDictation(text));
    } finally {
      startingRef.current = false;
      if (mounted.current) setStarting(false);
    }
  }, [cancelStatusTimer, setStatus, setOutcome]);

  const stop = useCallback(async () => {
    if (latest.current.dictation.voiceRecording) setStatus("Finishing dictation...");
    try {
      await invoke("stop_native_dictation_command");
    } catch (failure) {
      const text = failureText(failure, "Failed to stop dictation.");
      setStatus(text);
      setOutcome(failedDictation(text));
    }
  }, [setStatus, setOutcome]);

  const toggleVoiceRecording = useCallback(() => {
    const { dictation: d } = latest.current;
    if (d.voiceProcessing) return;
    if (d.voiceRecording || startingRef.current || nativeStartingRef.current) void stop();
    else void start();
  }, [start, stop]);

  const handleTranscript = useCallback(
    async (rawText: unknown, rawDuration: unknown) => {
      const text = cleanTranscript(rawText);
      if (text === "") {
        cancelStatusTimer();
        setStatus("No speech detected.");
        setOutcome({ kind: "stopped", text: "No speech detected." });
        return;
      }
      const prefs = latest.current.stored.voicePreferences;
      const copied = await copyText(text);
      let pasted = false;
      // A failed paste is silent, except when the native side kept it from another window.
      let notPasted: string | null = null;
      if (copied.ok && prefs.autoPaste === true) {
        try {
          await invoke("vantrel_try_paste_command");
          pasted = true;
        } catch (failure) {
          pasted = false;
          const message = typeof failure === "string" ? failure : failureText(failure, "");
          if (message.startsWith(NOT_PASTED_PREFIX)) notPasted = message;
        }
      }
      if (!mounted.current) return;
      const duration = typeof rawDuration === "number" && Number.isFinite(rawDuration) ? rawDuration : 0;
      const hints = (prefs.vocabularyHints ?? "").trim();
      const item: VoiceItem = {
        id: newItemId(),
        createdAt: Date.now(),
        durationMs: Math.max(0, duration),
        text,
        languageCode: prefs.languageCode,
        ...(hints === "" ? {} : { vocabularyHints: hints }),
        pasted,
      };
      setStored((s) => ({ ...s, voiceItems: [item, ...s.voiceItems], selectedVoiceId: item.id }));
      if (notPasted !== null) {
        cancelStatusTimer();
        setStatus(notPasted);
        setOutcome({ kind: "not-pasted", text: notPasted });
      } else if (copied.ok) {
        setDictationStatus("Transcript ready.", TRANSCRIPT_READY_MS);
        setOutcome({ kind: "delivered", text: "Transcript ready." });
      } else {
        cancelStatusTimer();
        const failed = `Dictation transcribed, but clipboard copy failed: ${failureText(copied.error, "Unknown error")}`;
        setStatus(failed);
        setOutcome({ kind: "failed", text: failed });
      }
    },
    [cancelStatusTimer, setStatus, setDictationStatus, setOutcome, setStored],
  );

  // The native progress events, whoever started the dictation (button, shortcut, tray).
  const onEvent = useCallback(
    (payload: DictationEventPayload | null) => {
      const event = payload ?? {};
      const idle = { voiceRecording: false, voiceProcessing: false, startedAt: null, startedMono: null };
      const nativeStart = event.eventType === "starting";
      if (nativeStart || ["started", "processing", "transcribed", "stopped", "error"].includes(event.eventType ?? "")) {
        nativeStartingRef.current = nativeStart;
        if (mounted.current) setNativeStarting(nativeStart);
      }
      switch (event.eventType) {
        case "starting":
          cancelStatusTimer();
          setOutcome(null);
          setDictation((d) => ({ ...d, statusText: PREPARING_MICROPHONE_TEXT }));
          break;
        case "started": {
          cancelStatusTimer();
          setOutcome(null);
          const startedAt = typeof event.startedAt === "number" ? event.startedAt : Date.now();
          setDictation((d) => ({
            ...d,
            voiceRecording: true,
            voiceProcessing: false,
            startedAt,
            startedMono: monotonicStartOf(startedAt),
            statusText: "Recording dictation...",
          }));
          break;
        }
        case "processing":
          cancelStatusTimer();
          setDictation((d) => ({ ...d, voiceRecording: false, voiceProcessing: true, startedAt: null, startedMono: null, statusText: "Transcribing..." }));
          break;
        case "transcribed":
          setDictation((d) => ({ ...d, ...idle }));
          void handleTranscript(event.text ?? "", event.durationMs ?? 0);
          break;
        case "stopped": {
          const text = event.message || "Dictation stopped.";
          setOutcome({ kind: "stopped", text });
          setDictation((d) => ({ ...d, ...idle, statusText: text }));
          break;
        }
        case "error": {
          cancelStatusTimer();
          const text = event.message || DICTATION_FAILED_TEXT;
          setOutcome(failedDictation(text));
          setDictation((d) => ({ ...d, ...idle, statusText: text }));
          break;
        }
        case "refused": {
          // A start that changed nothing: a running dictation stays as shown (a recording the
          // page had not heard of, as after a reload, is shown from its start); with none, or
          // none known here, the refusal's text is the status.
          const since = typeof event.startedAt === "number" ? event.startedAt : null;
          const busy = startingRef.current || nativeStartingRef.current;
          // Only a refusal with nothing running is an outcome the user is told of wherever they are
          // (a delivered notice's timer clears only its own notice).
          setDictation((d) => {
            if (d.voiceRecording || d.voiceProcessing) return d;
            if (since !== null)
              return {
                ...d,
                voiceRecording: true,
                startedAt: since,
                startedMono: monotonicStartOf(since),
                statusText: "Recording dictation...",
                outcome: null,
              };
            if (busy) return d;
            const text = event.message || DICTATION_FAILED_TEXT;
            return { ...d, statusText: text, outcome: failedDictation(text) };
          });
          if (since !== null || !busy) cancelStatusTimer();
          break;
        }
        default:
          break;
      }
    },
    [cancelStatusTimer, handleTranscript, setDictation, setOutcome],
  );
  const onEventRef = useRef(onEvent);
  onEventRef.current = onEvent;

  // Listening for the events, then telling the native side that transcripts are delivered here:
  // only then does it register the voice shortcut and accept starts from the shortcut and the
  // tray, and it takes them away again when this provider goes.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    let announced = false;
    listen<DictationEventPayload | null>(DICTATION_EVENT, (e) => onEventRef.current(e.payload))
      .then(async (off) => {
        if (gone) {
          off();
          return;
        }
        unlisten = off;
        announced = true;
        try {
          await invoke("set_dictation_listening_command", { listening: true });
        } catch (error: unknown) {
          console.error("[dictation] could not announce the dictation listener:", error);
        }
        if (!gone) setListening(true);
      })
      .catch((error: unknown) => console.error("[dictation] could not listen for dictation events:", error));
    return () => {
      gone = true;
      unlisten?.();
      if (announced) invoke("set_dictation_listening_command", { listening: false }).catch(() => {});
    };
  }, []);

  const refineVoiceItem = useCallback(
    async (id: string, instruction?: string) => {
      const item = latest.current.stored.voiceItems.find((entry) => entry.id === id);
      if (!item || item.error !== undefined) return;
      const text = shownText(item);
      if (text.trim() === "" || refiningRef.current.has(id)) return;
      refiningRef.current.add(id);
      setRefiningIds(new Set(refiningRef.current));
      setStatus("Refining transcript...");
      const trimmedInstruction = (instruction ?? "").trim();
      try {
        const answer = await invoke<{ text?: unknown } | null>("vantrel_refine_text_command", {
          text,
          instruction: trimmedInstruction === "" ? null : trimmedInstruction,
          model: refinementModelFor(latest.current.stored.voicePreferences.refinementModel),
          temperature: 0.2,
          maxTokens: 512,
        });
        const refined = typeof answer?.text === "string" ? answer.text.trim() : "";
        if (refined === "") {
          setStatus("Refinement returned empty content.");
        } else {
          setStored((s) => ({
            ...s,
            voiceItems: s.voiceItems.map((entry) => (entry.id === id ? { ...entry, refinedText: refined } : entry)),
          }));
          setStatus(null);
        }
      } catch (failure) {
        setStatus(failureText(failure, "Failed to refine transcript."));
      } finally {
        refiningRef.current.delete(id);
        if (mounted.current) setRefiningIds(new Set(refiningRef.current));
      }
    },
    [setStatus, setStored],
  );

  const clearVoiceHistory = useCallback(() => {
    if (latest.current.stored.voiceItems.length > 0) setClearOpen(true);
  }, []);

  const performClearVoiceHistory = useCallback(() => {
    setStored((s) => ({ ...s, voiceItems: [], selectedVoiceId: null }));
    setVoiceDrafts({});
    setHistories({});
    setStatus("Voice history cleared.");
  }, [setStored, setStatus]);

  const deleteVoiceItem = useCallback(
    (id: string) => {
      setStored((s: StoredState) => ({
        ...s,
        voiceItems: s.voiceItems.filter((item) => item.id !== id),
        selectedVoiceId: s.selectedVoiceId === id ? null : s.selectedVoiceId,
      }));
      setDictationStatus("Voice entry removed.", ENTRY_REMOVED_MS);
    },
    [setStored, setDictationStatus],
  );

  const setVoiceDraft = useCallback((id: string, text: string) => setVoiceDrafts((drafts) => ({ ...drafts, [id]: text })), []);

  const editVoiceText = useCallback(
    (id: string, text: string) => {
      const item = latest.current.stored.voiceItems.find((entry) => entry.id === id);
      if (!item) return;
      const current = shownText(item);
      if (current === text) return;
      setHistories((all) => {
        const history = all[id] ?? NO_HISTORY;
        return { ...all, [id]: { past: pushLimited(history.past, current), future: [] } };
      });
      setStored((s) => ({ ...s, voiceItems: s.voiceItems.map((entry) => (entry.id === id ? withShownText(entry, text) : entry)) }));
    },
    [setStored],
  );

  const step = useCallback(
    (id: string, direction: "undo" | "redo") => {
      const item = latest.current.stored.voiceItems.find((entry) => entry.id === id);
      const history = histories[id];
      if (!item || !history) return;
      const from = direction === "undo" ? history.past : history.future;
      if (from.length === 0) return;
      const target = from[from.length - 1];
      const current = shownText(item);
      const rest = from.slice(0, -1);
      setHistories((all) => ({
        ...all,
        [id]:
          direction === "undo"
            ? { past: rest, future: pushLimited(history.future, current) }
            : { past: pushLimited(history.past, current), future: rest },
      }));
      setStored((s) => ({ ...s, voiceItems: s.voiceItems.map((entry) => (entry.id === id ? withShownText(entry, target) : entry)) }));
    },
    [histories, setStored],
  );
  const undoVoiceText = useCallback((id: string) => step(id, "undo"), [step]);
  const redoVoiceText = useCallback((id: string) => step(id, "redo"), [step]);
  const voiceHistory = useCallback((id: string) => histories[id] ?? NO_HISTORY, [histories]);

  const value = useMemo<DictationControls>(
    () => ({
      listening,
      starting: starting || nativeStarting,
      toggleVoiceRecording,
      refineVoiceItem,
      refiningIds,
      clearVoiceHistory,
      performClearVoiceHistory,
      deleteVoiceItem,
      setDictationStatus,
      voiceDrafts,
      setVoiceDraft,
      editVoiceText,
      undoVoiceText,
      redoVoiceText,
      voiceHistory,
    }),
    [
      listening,
      starting,
      nativeStarting,
      toggleVoiceRecording,
      refineVoiceItem,
      refiningIds,
      clearVoiceHistory,
      performClearVoiceHistory,
      deleteVoiceItem,
      setDictationStatus,
      voiceDrafts,
      setVoiceDraft,
      editVoiceText,
      undoVoiceText,
      redoVoiceText,
      voiceHistory,
    ],
  );

  return (
    <DictationContext.Provider value={value}>
      {children}
      <ConfirmDialog
        open={clearOpen}
        onOpenChange={setClearOpen}
        title="Clear Voice History"
        description="Clear all voice transcripts from Vantrel history?"
        confirmLabel="Clear History"
        confirmVariant="destructive"
        onConfirm={() => {
          setClearOpen(false);
          performClearVoiceHistory();
        }}
      />
    </DictationContext.Provider>
  );
}
