import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { native } from "@/native";
import {
  backUpUnreadable,
  createStatePersister,
  defaultStoredState,
  newStateBaseId,
  readStoredState,
  type SettingsIo,
  type StoredState,
} from "./stored-state";

/** Why the stored state could not simply be taken as it was. */
export type StoredStateProblem =
  /** A read failed: defaults are shown and nothing is written until a read succeeds. */
  | { kind: "read-failed"; error: unknown; retry: () => void }
  /** Stored texts could not be parsed; they were kept under the backup keys, defaults replace them. */
  | { kind: "unreadable-kept"; backupKeys: string[] }
  /** Stored texts could not be parsed and could not be kept either: nothing is written. */
  | { kind: "backup-failed"; error: unknown; retry: () => void };

export interface StoredStateOptions {
  io?: SettingsIo;
  onProblem?: (problem: StoredStateProblem) => void;
}

export interface StoredStateHandle {
  state: StoredState;
  setState: Dispatch<SetStateAction<StoredState>>;
  /** True once the stored texts have been read (or the read has failed). */
  loaded: boolean;
  /** True once what is stored may be written over: the read succeeded (and broken texts are kept). */
  persisting: boolean;
}

/**
 * Loads the stored state when the component mounts and writes it back a quiet period after
 * each change. A change still waiting when the component goes away, or when the page closes
 * (a reload, the window's end), is written at once. A failed read, or a broken text that could
 * not be kept, never leads to a write.
 */
export function useStoredState(options: StoredStateOptions = {}): StoredStateHandle {
  const { io = native, onProblem } = options;
  const [state, setState] = useState<StoredState>(() => defaultStoredState());
  const [loaded, setLoaded] = useState(false);
  const [persisting, setPersisting] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const persister = useMemo(() => createStatePersister(io), [io]);
  const problemRef = useRef(onProblem);
  problemRef.current = onProblem;
  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      // The text read becomes the base of the page's edits: a write then sends what changed.
      const read = await readStoredState(io, undefined, newStateBaseId());
      if (cancelled) return;
      if (read.status === "failed") {
        setState(read.state);
        setLoaded(true);
        problemRef.current?.({ kind: "read-failed", error: read.error, retry });
        return;
      }
      let backupKeys: string[] = [];
      if (read.unreadable.length > 0) {
        try {
          backupKeys = await backUpUnreadable(io, read.unreadable);
        } catch (error) {
          if (cancelled) return;
          setState(read.state);
          setLoaded(true);
          problemRef.current?.({ kind: "backup-failed", error, retry });
          return;
        }
        if (cancelled) return;
      }
      persister.startFrom(read.base);
      setState(read.state);
      setLoaded(true);
      setPersisting(true);
      if (backupKeys.length > 0) problemRef.current?.({ kind: "unreadable-kept", backupKeys });
    })();
    return () => {
      cancelled = true;
    };
  }, [io, attempt, retry, persister]);

  useEffect(() => {
    if (persisting) persister.schedule(state);
  }, [persisting, state, persister]);

  useEffect(() => () => persister.flush(), [persister]);

  useEffect(() => {
    if (typeof window === "undefined") return;
    const atClose = () => persister.flushAtClose();
    window.addEventListener("pagehide", atClose);
    return () => window.removeEventListener("pagehide", atClose);
  }, [persister]);

  return { state, setState, loaded, persisting };
}
