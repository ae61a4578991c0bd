// Running times on the page's monotonic clock (performance.now()): setting the wall clock (by
// hand, or a time service's correction) never moves it, so a timer neither jumps nor runs
// backwards. A start that arrives as a wall-clock moment (a native timestamp) is taken over once,
// when it arrives.

/** Now on the monotonic clock (ms). */
export function monotonicNow(): number {
  return performance.now();
}

/** The monotonic moment of the wall-clock moment `wallStart`, judged now. */
export function monotonicStartOf(wallStart: number, wallNow: number = Date.now(), monoNow: number = monotonicNow()): number {
  return monoNow - Math.max(0, wallNow - wallStart);
}

/** Milliseconds since the monotonic moment `start`, never below 0. */
export function elapsedSince(start: number, monoNow: number = monotonicNow()): number {
  return Math.max(0, monoNow - start);
}
