import { useEffect, useMemo, useState, type Dispatch, type SetStateAction } from "react";
import { invoke as nativeInvoke } from "@/native";
import { createStatePersister, defaultStoredState, loadStoredState, type InvokeFn, type StoredState } from "./stored-state";

export interface StoredStateHandle {
  state: StoredState;
  setState: Dispatch<SetStateAction<StoredState>>;
  /** True once the stored texts have been read (or the read has failed). */
  loaded: boolean;
}

/**
 * Loads the stored state when the component mounts and writes it back a quiet period after
 * each change. A change still waiting when the component goes away is written at once.
 */
export function useStoredState(invoke: InvokeFn = nativeInvoke): StoredStateHandle {
  const [state, setState] = useState<StoredState>(() => defaultStoredState());
  const [loaded, setLoaded] = useState(false);
  const persister = useMemo(() => createStatePersister(invoke), [invoke]);

  useEffect(() => {
    let cancelled = false;
    void loadStoredState(invoke).then((stored) => {
      if (cancelled) return;
      setState(stored);
      setLoaded(true);
    });
    return () => {
      cancelled = true;
    };
  }, [invoke]);

  useEffect(() => {
    if (loaded) persister.schedule(state);
  }, [loaded, state, persister]);

  useEffect(() => () => persister.flush(), [persister]);

  return { state, setState, loaded };
}
