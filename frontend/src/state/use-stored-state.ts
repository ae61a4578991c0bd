import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { native } from "@/native";
import {
  backUpUnreadable,
  createStatePersister,
  defaultStoredState,
  newStateBaseId,
  readStoredState,
  type SettingsIo,
  type StateTail,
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

/** How many items of each history list are stored but not loaded yet. */
export interface UnloadedCounts {
  recordings: number;
  voiceItems: number;
}

const ALL_LOADED: UnloadedCounts = { recordings: 0, voiceItems: 0 };

export interface StoredStateHandle {
  state: StoredState;
  setState: Dispatch<SetStateAction<StoredState>>;
  /** True once the stored texts have been read (or the read has failed). */
  loaded: boolean;
  /** True once what is stored may be written over: the read succeeded (and broken texts are kept). */
  persisting: boolean;
  /** The items of each history list still loading after the first ones (the lists' counts include them). */
  unloaded: UnloadedCounts;
}

/**
 * A history read in parts while its rest loads: the changes made meanwhile, in order, and what
 * they made of the read state with its stand-ins for the items still to come.
 */
interface Loading {
  tail: StateTail;
  changes: SetStateAction<StoredState>[];
  marked: StoredState;
}

function changed(state: StoredState, change: SetStateAction<StoredState>): StoredState {
  return typeof change === "function" ? change(state) : change;
}

function applied(changes: readonly SetStateAction<StoredState>[], state: StoredState): StoredState {
  return changes.reduce(changed, state);
}

/** The items still to come that the changes have kept (a list cleared meanwhile keeps none). */
function stillToCome(loading: Loading): UnloadedCounts {
  const { marked, tail } = loading;
  const kept = (list: keyof UnloadedCounts) =>
    tail.unloaded[list] > 0 && (marked[list] as unknown[]).includes(tail.marked[list].at(-1)) ? tail.unloaded[list] : 0;
  return { recordings: kept("recordings"), voiceItems: kept("voiceItems") };
}

/**
 * Loads the stored state when the component mounts and writes it back a quiet period after
 * each change. A change still waiting when the component goes away, or when the page closes
 * (a reload, the window's end), is written at once. A failed read, or a broken text that could
 * not be kept, never leads to a write.
 *
 * A long history comes in parts: the views show its first items (and the lists' whole counts)
 * while the rest loads. The changes made meanwhile are made again on the whole state once it is
 * in (every change of the state is a function of the state before it), so a deletion, a landing
 * or a clearing means what it would have meant on the whole lists. Nothing is written while the
 * rest loads but at the page's close or the component's end, and then as an edit that keeps the
 * items not loaded where they stand.
 */
export function useStoredState(options: StoredStateOptions = {}): StoredStateHandle {
  const { io = native, onProblem } = options;
  const [state, setStoredState] = useState<StoredState>(() => defaultStoredState());
  const [loaded, setLoaded] = useState(false);
  const [persisting, setPersisting] = useState(false);
  const [unloaded, setUnloaded] = useState<UnloadedCounts>(ALL_LOADED);
  const [attempt, setAttempt] = useState(0);
  const persister = useMemo(() => createStatePersister(io), [io]);
  const problemRef = useRef(onProblem);
  problemRef.current = onProblem;
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  const loadingRef = useRef<Loading | null>(null);
  // Called after the next commit: the rest of a history is read once its first items are drawn.
  const afterCommitRef = useRef<(() => void) | null>(null);
  useEffect(() => {
    const afterCommit = afterCommitRef.current;
    afterCommitRef.current = null;
    afterCommit?.();
  });

  const setState = useCallback<Dispatch<SetStateAction<StoredState>>>((change) => {
    const loading = loadingRef.current;
    if (loading) {
      loading.changes.push(change);
      loading.marked = changed(loading.marked, change);
      setUnloaded(stillToCome(loading));
    }
    setStoredState(change);
  }, []);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      // The text read becomes the base of the page's edits: a write then sends what changed.
      const read = await readStoredState(io, undefined, newStateBaseId());
      if (cancelled) return;
      if (read.status === "failed") {
        setStoredState(read.state);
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
          setStoredState(read.state);
          setLoaded(true);
          problemRef.current?.({ kind: "backup-failed", error, retry });
          return;
        }
        if (cancelled) return;
      }
      // Changes made while an earlier read's rest was loading, which did not come in, count again.
      const earlier = loadingRef.current?.changes ?? [];
      persister.startFrom(read.base);
      const loading: Loading | null = read.tail ? { tail: read.tail, changes: earlier, marked: applied(earlier, read.tail.marked) } : null;
      loadingRef.current = loading;
      setStoredState(applied(earlier, read.state));
      setUnloaded(loading ? stillToCome(loading) : ALL_LOADED);
      setLoaded(true);
      setPersisting(true);
      if (backupKeys.length > 0) problemRef.current?.({ kind: "unreadable-kept", backupKeys });
      if (!read.tail) return;
      await new Promise<void>((resolve) => (afterCommitRef.current = resolve));
      if (cancelled) return;

      let whole: Awaited<ReturnType<StateTail["load"]>> | undefined;
      let failure: unknown;
      try {
        whole = await read.tail.load();
      } catch (error) {
        failure = error;
      }
      if (cancelled) return;
      if (!whole || loadingRef.current !== loading || !loading) {
        // The rest could not be read: nothing is written until a read succeeds.
        persister.cancel();
        setPersisting(false);
        problemRef.current?.({ kind: "read-failed", error: failure, retry });
        return;
      }
      loadingRef.current = null;
      persister.knowBetter(whole.base);
      const next = applied(loading.changes, whole.state);
      // The changes made meanwhile go to the writer now, not only after React has drawn them: the
      // page may close before that.
      if (loading.changes.length > 0) persister.schedule(next);
      setStoredState(next);
      setUnloaded(ALL_LOADED);
    })();
    return () => {
      cancelled = true;
    };
  }, [io, attempt, retry, persister]);

  useEffect(() => {
    if (persisting && !loadingRef.current) persister.schedule(state);
  }, [persisting, state, persister]);

  // While the rest of a history loads, the changes so far as an edit of what the native side holds.
  const scheduleLoadingChanges = useCallback(() => {
    const loading = loadingRef.current;
    if (loading && loading.changes.length > 0) persister.schedule(loading.marked);
  }, [persister]);

  useEffect(
    () => () => {
      scheduleLoadingChanges();
      persister.flush();
    },
    [persister, scheduleLoadingChanges],
  );

  useEffect(() => {
    if (typeof window === "undefined") return;
    const atClose = () => {
      scheduleLoadingChanges();
      persister.flushAtClose();
    };
    window.addEventListener("pagehide", atClose);
    return () => window.removeEventListener("pagehide", atClose);
  }, [persister, scheduleLoadingChanges]);

  return { state, setState, loaded, persisting, unloaded };
}
