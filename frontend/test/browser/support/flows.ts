// Shared set-ups of the gate and shell flows: a token with a chosen expiry, a returning user,
// and a page started on a paused clock with a seeded Math.random and a chosen platform text.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { FakeNative } from "../../support/fake-native";
import { BrowserHost, type PageWatch } from "./host";

export const EU = "https://api-eu.vantrel.com";
export const US = "https://api-us.vantrel.com";
/** The page's clock starts here (fixed, so token expiries can be written against it). */
export const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);
export const MAC = "MacIntel";
export const LINUX = "Linux x86_64";

export const USER = { id: "user-1", email: "ada@example.com", name: "Ada", role: "user" };

/** The dictation preferences of a stored state whose user kept the defaults. */
export const STORED_VOICE_PREFERENCES = {
  languageCode: "en",
  vocabularyHints: "",
  transcriptionModel: "google/gemini-3-flash-preview-transcribe",
  refinementModel: "openai/gpt-5.2-2025-12-11",
  autoPaste: true,
};

function base64Url(text: string): string {
  return Buffer.from(text, "utf8").toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** A JSON Web Token whose `exp` is `expiresAt` (epoch ms); no `exp` when null. */
export function makeToken(expiresAt: number | null, subject = "user-1"): string {
  const claims = expiresAt === null ? { sub: subject } : { sub: subject, exp: Math.floor(expiresAt / 1000) };
  return `${base64Url('{"alg":"RS256","typ":"JWT"}')}.${base64Url(JSON.stringify(claims))}.c2lnbmF0dXJl`;
}

/** A fake of a program that has been used before: onboarding done, a server, a valid token. */
export function returningUser(options: { server?: string; token?: string | null; state?: unknown } = {}): FakeNative {
  const fake = new FakeNative();
  fake.settings.set("onboarding_completed", "true");
  fake.settings.set("selected_server_url", options.server ?? EU);
  fake.token = options.token === undefined ? makeToken(Date.UTC(2100, 0, 1)) : options.token;
  fake.reply("get_user_info_with_app_jwt", USER);
  if (options.state !== undefined) fake.settings.set("state_v1", JSON.stringify(options.state));
  return fake;
}

/** A reply that waits until the test lets it go (or never, when it is not released). */
export function held<T>(): { promise: Promise<T>; release(value: T): void } {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => {
    release = resolve;
  });
  return { promise, release };
}

export interface StartOptions {
  platform?: string;
  /** Seed of the page's Math.random. */
  seed?: number;
  fragment?: string;
  /** Pauses the page's clock at T0: timers then move only with runFor. */
  pausedClock?: boolean;
  width?: number;
  /** A script of the test's own, run after the shared set-up and before the page's scripts. */
  initScript?: string;
}

function pageSetup(platformText: string, seed: number): string {
  return `(() => {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => ${JSON.stringify(platformText)}, configurable: true });
    let s = ${seed} >>> 0;
    Math.random = () => {
      s = (s + 0x6d2b79f5) >>> 0;
      let t = s;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  })();`;
}

/**
 * Installs the page's fake clock and stops it at `time`; from then on only the test moves it.
 * The installed clock runs until the pause, so it starts a minute before `time`: a busy machine
 * can take longer than a millisecond between the two steps, and a clock cannot be paused in its
 * past.
 */
export async function pauseClock(page: Page, time = T0 + 1): Promise<void> {
  await page.clock.install({ time: time - 60_000 });
  await page.clock.pauseAt(time);
}

export async function startPage(host: BrowserHost, options: StartOptions = {}): Promise<PageWatch> {
  return host.open("main", `index.html${options.fragment ?? ""}`, async (page: Page) => {
    await page.addInitScript({ content: pageSetup(options.platform ?? MAC, options.seed ?? 1) });
    if (options.initScript) await page.addInitScript({ content: options.initScript });
    if (options.width) await page.setViewportSize({ width: options.width, height: 800 });
    if (options.pausedClock) {
      await pauseClock(page);
    }
  });
}

/** Moves a paused clock on in steps, letting the fake's answers arrive between them. */
export async function advance(page: Page, ms: number, step = 1_000): Promise<void> {
  let left = ms;
  while (left > 0) {
    const now = Math.min(step, left);
    await page.clock.runFor(now);
    await settleReplies(page);
    left -= now;
  }
}

/** Lets replies of the fake that are on their way arrive (real time; the page's clock stays). */
export async function settleReplies(page: Page): Promise<void> {
  for (let i = 0; i < 3; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 5));
    await page.evaluate(() => 0).catch(() => {});
  }
}

/** Records every timer and animation frame the page asks for (fast ones only: below 1 s). */
export const WATCH_SCHEDULING = `(() => {
  const scheduled = (window.__scheduled = []);
  const { setTimeout: timeout, setInterval: interval, requestAnimationFrame: frame } = window;
  window.setTimeout = (fn, ms, ...rest) => (scheduled.push("timeout " + (ms ?? 0)), timeout(fn, ms, ...rest));
  window.setInterval = (fn, ms, ...rest) => ((ms ?? 0) < 1000 && scheduled.push("interval " + (ms ?? 0)), interval(fn, ms, ...rest));
  window.requestAnimationFrame = (fn) => (scheduled.push("frame"), frame(fn));
})();`;

/** What the signed-in shell asks of the native side once it has started (the shortcut badges among it). */
export const SHELL_START_COMMANDS = [
  "get_default_task_configurations",
  "configure_native_shortcuts_command",
  "set_dictation_listening_command",
] as const;

/**
 * Waits until a view the shell shows has done what it does on its own when shown, so that a test
 * may then watch it at rest: its chunk has been loaded and rendered, the stored state naming it
 * has been written (220 ms after the change), the `expected` commands have been sent since call
 * `since` and their answers taken, and the frames its first render asked for have run. On a busy
 * machine each of these may come seconds after the view's heading.
 */
export async function waitForViewAtRest(
  page: Page,
  fake: FakeNative,
  view: string,
  since: number,
  expected: readonly string[] = [],
): Promise<void> {
  await page.locator(`[data-view="${view}"]`).waitFor();
  const sent = () => fake.calls.slice(since);
  const namesView = (args: unknown) => {
    const { key, value } = (args ?? {}) as { key?: unknown; value?: unknown };
    if (key !== "state_v1" || typeof value !== "string") return false;
    // The whole text, or an edit that gives the view.
    const written = JSON.parse(value) as { activeView?: unknown; members?: { activeView?: unknown } };
    return written.activeView === view || written.members?.activeView === JSON.stringify(view);
  };
  await expect.poll(() => sent().some((c) => c.cmd === "set_key_value_command" && namesView(c.args)), { message: view }).toBe(true);
  for (const cmd of expected) await expect.poll(() => sent().some((c) => c.cmd === cmd), { message: `${view}: ${cmd}` }).toBe(true);
  await settleReplies(page);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

/**
 * A long history as a user who dictates and records daily keeps it: `count` transcripts and
 * `count` recordings, newest first, one a minute back from `newest`. Transcript i says "Note i"
 * (every fourth refined, every third pasted), recording i is ".../recording-i.webm".
 */
export function seededHistory(count: number, newest = T0 - 5_000) {
  const voiceItems = Array.from({ length: count }, (_, i) => ({
    id: `voice-${i}`,
    createdAt: newest - i * 60_000,
    durationMs: 4_000 + (i % 30) * 500,
    text: `Note ${i}: ${"the meeting notes for tomorrow ".repeat(1 + (i % 5))}`.trim(),
    languageCode: "en",
    pasted: i % 3 === 0,
    ...(i % 4 === 0 ? { refinedText: `Note ${i}, refined.` } : {}),
  }));
  const recordings = Array.from({ length: count }, (_, i) => ({
    path: `/home/ada/.local/share/com.vantrel.desktop/videos/screen-recordings/recording-${i}.webm`,
    durationMs: 30_000 + (i % 50) * 1_000,
    frameRate: 5,
    fileSizeBytes: 2_000_000 + (i % 97) * 10_000,
    createdAt: newest - i * 60_000,
    attempts: i % 2 === 0 ? [{ id: `attempt-${i}`, createdAt: newest - i * 60_000 + 5_000, prompt: "Summarise", status: "done", result: { analysis: `Run ${i}` } }] : [],
    ...(i % 10 === 0 ? { goal: `Find the bug ${i}` } : {}),
  }));
  return { voiceItems, recordings };
}

/** Scrolls the view's list (its own box) to `top`, "end" for its end (wait for what it shows). */
export async function scrollList(page: Page, top: number | "end"): Promise<void> {
  await page.getByTestId("list-box").evaluate((element, to) => {
    element.scrollTop = to === "end" ? element.scrollHeight : to;
  }, top);
}

/** Lets a list's scrolling settle on a paused clock: it takes a few frames to place what it measured. */
export async function runFrames(page: Page, count = 12): Promise<void> {
  for (let i = 0; i < count; i += 1) {
    await page.clock.runFor(16);
    await settleReplies(page);
  }
}
