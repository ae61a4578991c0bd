// The views' "now", kept outside the shell's state: a tick reaches only what shows a time derived
// from it (a running time, a relative time), never the lists around those texts.
import { createContext, useContext, useSyncExternalStore } from "react";
import { formatRelativeTimeShort } from "@/lib/format";

export interface ViewClock {
  /** The time last told (epoch ms). */
  now(): number;
  subscribe(listener: () => void): () => void;
}

/** The clock with its setters, held by the shell. */
export interface ViewClockSource extends ViewClock {
  /** Tells the new time to every subscriber. */
  tick(now: number): void;
  /**
   * Moves the time on without telling anyone: what renders next reads it, and a `tick` that
   * follows tells the rest.
   */
  advance(now: number): void;
}

export function createViewClock(start: number = Date.now()): ViewClockSource {
  let current = start;
  const listeners = new Set<() => void>();
  return {
    now: () => current,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    advance(now) {
      current = now;
    },
    tick(now) {
      current = now;
      for (const listener of [...listeners]) listener();
    },
  };
}

export const ViewClockContext = createContext<ViewClock | null>(null);

function useViewClockContext(): ViewClock {
  const clock = useContext(ViewClockContext);
  if (!clock) throw new Error("The view clock is provided by the AppShell");
  return clock;
}

/** The clock's time; the caller renders again at every tick (for running times). */
export function useViewNow(): number {
  const clock = useViewClockContext();
  return useSyncExternalStore(clock.subscribe, clock.now);
}

/** `time` relative to the clock; the caller renders again only when the text changes. */
export function useRelativeTime(time: number): string {
  const clock = useViewClockContext();
  return useSyncExternalStore(clock.subscribe, () => formatRelativeTimeShort(clock.now(), time));
}
