/**
 * How long a test waits for something it needs (Chromium's start, a page's load, an element, a
 * call reaching the fake native side) before it counts as a hang: never the expected time, since
 * a busy machine may take many times the usual, and a wait that holds ends when its event comes.
 */
export const HANG_GUARD_MS = 120_000;
