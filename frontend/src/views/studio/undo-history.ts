// Undo and redo of edited texts: per key two stacks of earlier texts, each keeping the newest 100.
export const UNDO_LIMIT = 100;

export interface TextHistory {
  past: string[];
  future: string[];
}

export type Histories = ReadonlyMap<string, TextHistory>;

const EMPTY: TextHistory = { past: [], future: [] };

function pushCapped(stack: readonly string[], text: string): string[] {
  const next = [...stack, text];
  return next.length > UNDO_LIMIT ? next.slice(next.length - UNDO_LIMIT) : next;
}

export function historyOf(histories: Histories, key: string): TextHistory {
  return histories.get(key) ?? EMPTY;
}

function withHistory(histories: Histories, key: string, history: TextHistory): Map<string, TextHistory> {
  const next = new Map(histories);
  next.set(key, history);
  return next;
}

/** An edit from `current` to `next`: the current text goes onto `past`, `future` empties. */
export function recordEdit(histories: Histories, key: string, current: string, next: string): Histories {
  if (next === current) return histories;
  return withHistory(histories, key, { past: pushCapped(historyOf(histories, key).past, current), future: [] });
}

export interface Step {
  histories: Histories;
  text: string;
}

/** Restores the last earlier text; null when there is none. */
export function undo(histories: Histories, key: string, current: string): Step | null {
  const { past, future } = historyOf(histories, key);
  if (past.length === 0) return null;
  return {
    histories: withHistory(histories, key, { past: past.slice(0, -1), future: pushCapped(future, current) }),
    text: past[past.length - 1],
  };
}

/** Takes back the last undo; null when there is none. */
export function redo(histories: Histories, key: string, current: string): Step | null {
  const { past, future } = historyOf(histories, key);
  if (future.length === 0) return null;
  return {
    histories: withHistory(histories, key, { past: pushCapped(past, current), future: future.slice(0, -1) }),
    text: future[future.length - 1],
  };
}

/** Drops the histories whose key is not kept; the same map when nothing goes. */
export function pruneHistories(histories: Histories, keep: ReadonlySet<string>): Histories {
  let dropped = false;
  const next = new Map<string, TextHistory>();
  for (const [key, history] of histories) {
    if (keep.has(key)) next.set(key, history);
    else dropped = true;
  }
  return dropped ? next : histories;
}
