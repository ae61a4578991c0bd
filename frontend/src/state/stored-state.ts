// The page's durable state, kept in the native key/value settings under "state_v1" and
// "shortcut_preferences_v1": formats, defaults, the reader's normalisation and the writer.

import type { RawBody } from "@/native";

export const STATE_KEY = "state_v1";
export const SHORTCUT_PREFERENCES_KEY = "shortcut_preferences_v1";
export const STATE_FORMAT_VERSION = 4;
export const PERSIST_DELAY_MS = 220;

export const DEFAULT_TRANSCRIPTION_MODEL = "google/gemini-3-flash-preview-transcribe";
export const DEFAULT_REFINEMENT_MODEL = "openai/gpt-5.2-2025-12-11";

export type ViewId = "studio" | "voice" | "account" | "settings";
export type VideoQualityMode = "low" | "balanced" | "high";

/** Members the page does not know ride along and are written back. */
type Extra = { [member: string]: unknown };

export interface AnalysisAttempt extends Extra {
  id: string;
  createdAt: number;
  prompt: string;
  feedback?: string;
  status: "running" | "done" | "error";
  result?: unknown;
  error?: string;
}

export interface RecordingEntry extends Extra {
  path: string;
  durationMs: number;
  frameRate: number;
  fileSizeBytes: number;
  createdAt: number;
  attempts: AnalysisAttempt[];
  goal?: string;
  /** The re-mux found no audio or video stream in the file: it is not analysed on its own. */
  noStream?: boolean;
}

export interface VoiceItem extends Extra {
  id: string;
  createdAt: number;
  durationMs: number;
  text: string;
  languageCode: string;
  vocabularyHints?: string;
  pasted: boolean;
  refinedText?: string;
  error?: string;
}

export interface RecordingPreferences {
  recordAudio: boolean;
  frameRate: number;
  videoQualityMode: VideoQualityMode;
}

export interface VoicePreferences extends Extra {
  languageCode: string;
  vocabularyHints: string;
  transcriptionModel: string;
  refinementModel: string;
  autoPaste: boolean;
}

export interface ShortcutPreferences extends Extra {
  videoShortcut: string;
  voiceShortcut: string;
}

export interface StoredState {
  recordings: RecordingEntry[];
  selectedPath: string | null;
  autoProcessOnStop: boolean;
  preferences: RecordingPreferences;
  activeView: ViewId;
  voiceItems: VoiceItem[];
  selectedVoiceId: string | null;
  voicePreferences: VoicePreferences;
  shortcutPreferences: ShortcutPreferences;
}

// ---------------------------------------------------------------------------------------------
// Defaults

function browserPlatform(): string {
  return typeof navigator === "undefined" ? "" : (navigator.platform ?? "");
}

export function defaultShortcutPreferences(platformText: string = browserPlatform()): ShortcutPreferences {
  const modifier = platformText.includes("Mac") ? "Command" : "Control";
  return { videoShortcut: `${modifier}+Shift+R`, voiceShortcut: `${modifier}+Shift+D` };
}

export function defaultRecordingPreferences(): RecordingPreferences {
  return { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" };
}

export function defaultVoicePreferences(): VoicePreferences {
  return {
    languageCode: "en",
    vocabularyHints: "",
    transcriptionModel: DEFAULT_TRANSCRIPTION_MODEL,
    refinementModel: DEFAULT_REFINEMENT_MODEL,
    autoPaste: true,
  };
}

export function defaultStoredState(platformText: string = browserPlatform()): StoredState {
  return {
    recordings: [],
    selectedPath: null,
    autoProcessOnStop: true,
    preferences: defaultRecordingPreferences(),
    activeView: "studio",
    voiceItems: [],
    selectedVoiceId: null,
    voicePreferences: defaultVoicePreferences(),
    shortcutPreferences: defaultShortcutPreferences(platformText),
  };
}

// ---------------------------------------------------------------------------------------------
// Normalisation

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parseObject(text: string | null | undefined): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

/** A stored text that is there but cannot be read as a JSON object. */
export interface UnreadableText {
  key: string;
  text: string;
}

/** Parses a stored text once, noting it in `unreadable` when it is there but not an object. */
function parseStored(key: string, text: string | null | undefined, unreadable: UnreadableText[]): Record<string, unknown> | null {
  const value = parseObject(text);
  if (value === null && typeof text === "string") unreadable.push({ key, text });
  return value;
}

/** Frames per second: rounded to one decimal and held within 1 and 20; anything else 5. */
export function normalizeFrameRate(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 5;
  const rounded = Math.round(value * 10) / 10;
  return Math.min(20, Math.max(1, rounded));
}

export function normalizeRecordingPreferences(value: unknown): RecordingPreferences {
  const stored = isObject(value) ? value : {};
  const mode = stored.videoQualityMode;
  return {
    recordAudio: typeof stored.recordAudio === "boolean" ? stored.recordAudio : true,
    frameRate: normalizeFrameRate(stored.frameRate),
    videoQualityMode: mode === "low" || mode === "balanced" || mode === "high" ? mode : "balanced",
  };
}

export function normalizeActiveView(value: unknown): ViewId {
  return value === "voice" || value === "account" || value === "settings" ? value : "studio";
}

/** The two shortcut texts laid over the defaults; the other members ride along. */
function overlayShortcuts(stored: Record<string, unknown>, platformText: string): ShortcutPreferences {
  const defaults = defaultShortcutPreferences(platformText);
  return {
    ...stored,
    videoShortcut: typeof stored.videoShortcut === "string" ? stored.videoShortcut : defaults.videoShortcut,
    voiceShortcut: typeof stored.voiceShortcut === "string" ? stored.voiceShortcut : defaults.voiceShortcut,
  };
}

const LEGACY_MODIFIER = "CommandOrControl";

/**
 * The stored `shortcut_preferences_v1` text, when it counts: a JSON object neither of whose
 * shortcuts is a text in the old "CommandOrControl" notation. Null when it does not count.
 */
export function decodeShortcutPreferences(
  text: string | null | undefined,
  platformText: string = browserPlatform(),
): ShortcutPreferences | null {
  return countedShortcuts(parseObject(text), platformText);
}

function countedShortcuts(stored: Record<string, unknown> | null, platformText: string): ShortcutPreferences | null {
  if (!stored) return null;
  for (const member of ["videoShortcut", "voiceShortcut"] as const) {
    const value = stored[member];
    if (typeof value === "string" && value.includes(LEGACY_MODIFIER)) return null;
  }
  return overlayShortcuts(stored, platformText);
}

/** Array members that are not records cannot be shown; they are dropped. */
function records<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value.filter(isObject) as T[]) : [];
}

function textOrNull(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/** Builds the page's state from the two stored texts (either may be missing or broken). */
export function decodeStoredState(
  stateText: string | null | undefined,
  shortcutText: string | null | undefined,
  platformText: string = browserPlatform(),
): StoredState {
  return decodeStoredTexts(stateText, shortcutText, platformText).state;
}

/** The page's state from the two stored texts, each parsed once, and those that were unreadable. */
export function decodeStoredTexts(
  stateText: string | null | undefined,
  shortcutText: string | null | undefined,
  platformText: string = browserPlatform(),
): { state: StoredState; unreadable: UnreadableText[] } {
  const unreadable: UnreadableText[] = [];
  const stored = parseStored(STATE_KEY, stateText, unreadable);
  const counted = countedShortcuts(parseStored(SHORTCUT_PREFERENCES_KEY, shortcutText, unreadable), platformText);
  const state = defaultStoredState(platformText);
  if (!stored) {
    if (counted) state.shortcutPreferences = counted;
    return { state, unreadable };
  }

  state.recordings = records<RecordingEntry>(stored.recordings);
  state.selectedPath = textOrNull(stored.selectedPath);
  state.autoProcessOnStop = typeof stored.autoProcessOnStop === "boolean" ? stored.autoProcessOnStop : true;

  if ("preferences" in stored && "activeView" in stored) {
    state.preferences = normalizeRecordingPreferences(stored.preferences);
    state.activeView = normalizeActiveView(stored.activeView);
  }

  if ("voiceItems" in stored && "selectedVoiceId" in stored && "voicePreferences" in stored) {
    state.voiceItems = records<VoiceItem>(stored.voiceItems);
    state.selectedVoiceId = textOrNull(stored.selectedVoiceId);
    state.voicePreferences = isObject(stored.voicePreferences)
      ? (stored.voicePreferences as VoicePreferences)
      : defaultVoicePreferences();
  }

  if (isObject(stored.shortcutPreferences)) {
    state.shortcutPreferences = overlayShortcuts(stored.shortcutPreferences, platformText);
  } else if (counted) {
    state.shortcutPreferences = counted;
  }
  return { state, unreadable };
}

export interface EncodedState {
  shortcutPreferences: string;
  state: string;
}

/** The members of `state_v1` after `version`, in the order they are written. */
const STATE_MEMBERS = [
  "recordings",
  "selectedPath",
  "autoProcessOnStop",
  "preferences",
  "activeView",
  "voiceItems",
  "selectedVoiceId",
  "voicePreferences",
  "shortcutPreferences",
] as const satisfies readonly (keyof StoredState)[];

/** What is written of a member: `preferences` is rebuilt from its three members. */
function writtenMember(state: StoredState, member: (typeof STATE_MEMBERS)[number]): unknown {
  if (member !== "preferences") return state[member];
  const { recordAudio, frameRate, videoQualityMode } = state.preferences;
  return { recordAudio, frameRate, videoQualityMode };
}

/** Both texts as they are written, each member serialised anew; throws when one cannot be. */
export function encodeStoredState(state: StoredState): EncodedState {
  return createStateEncoder().encode(state);
}

export interface StateEncoder {
  /** Both texts as they are written; throws when a member cannot be serialised. */
  encode(state: StoredState): EncodedState;
}

/**
 * Writes `state_v1` from one piece of text a member, kept between writes: a member whose value is
 * the same (the same array or object, as the page's state changes by replacing what changed) is
 * not serialised again. The text is the one serialisation of the whole object would give: the
 * members in their order, `version` first, members without a value left out.
 */
export function createStateEncoder(): StateEncoder {
  const pieces = new Map<string, { value: unknown; piece: string }>();
  return {
    encode(state) {
      let text = `{"version":${STATE_FORMAT_VERSION}`;
      let shortcutText = "";
      for (const member of STATE_MEMBERS) {
        const value = member === "preferences" ? state.preferences : state[member];
        let kept = pieces.get(member);
        if (!kept || !Object.is(kept.value, value)) {
          const serialised: string | undefined = JSON.stringify(writtenMember(state, member));
          kept = { value, piece: serialised === undefined ? "" : `,"${member}":${serialised}` };
          pieces.set(member, kept);
        }
        text += kept.piece;
        if (member === "shortcutPreferences") shortcutText = kept.piece.slice(`,"${member}":`.length);
      }
      return { shortcutPreferences: shortcutText || String(JSON.stringify(state.shortcutPreferences)), state: `${text}}` };
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Reading and writing through the native settings

export type InvokeFn = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type InvokeRawFn = <T = unknown>(cmd: string, body: RawBody, headers?: Record<string, string>) => Promise<T>;

/**
 * How the page reaches its settings. A stored text travels unescaped: written as the raw body of
 * the command, read as the answer's body. A write at the page's close goes as a message instead,
 * which the page hands over at once.
 */
export interface SettingsIo {
  invoke: InvokeFn;
  invokeRaw: InvokeRawFn;
}

/** The request header that names the settings key of a raw invocation (percent-encoded). */
export const SETTINGS_KEY_HEADER = "x-settings-key";

function keyHeader(key: string): Record<string, string> {
  return { [SETTINGS_KEY_HEADER]: encodeURIComponent(key) };
}

function readSetting(io: SettingsIo, key: string): Promise<string | null> {
  return io.invokeRaw<string | null>("get_key_value_command", "", keyHeader(key));
}

async function writeSetting(io: SettingsIo, key: string, value: string, atClose = false): Promise<void> {
  if (atClose) await io.invoke("set_key_value_command", { key, value });
  else await io.invokeRaw("set_key_value_command", value, keyHeader(key));
}

export type StoredStateRead =
  /** Both keys were read; `unreadable` lists stored texts that had to be replaced by defaults. */
  | { status: "read"; state: StoredState; unreadable: UnreadableText[] }
  /** A read command failed: the state is the defaults, and nothing must be written over. */
  | { status: "failed"; state: StoredState; error: unknown };

/** Reads both keys at once and says whether what is stored may be written over. */
export async function readStoredState(io: SettingsIo, platformText: string = browserPlatform()): Promise<StoredStateRead> {
  let stateText: string | null;
  let shortcutText: string | null;
  try {
    [stateText, shortcutText] = await Promise.all([readSetting(io, STATE_KEY), readSetting(io, SHORTCUT_PREFERENCES_KEY)]);
  } catch (error) {
    return { status: "failed", state: defaultStoredState(platformText), error };
  }
  return { status: "read", ...decodeStoredTexts(stateText, shortcutText, platformText) };
}

/** Reads both keys at once; any failing command leaves every default. */
export async function loadStoredState(io: SettingsIo, platformText: string = browserPlatform()): Promise<StoredState> {
  return (await readStoredState(io, platformText)).state;
}

/** The key under which an unreadable stored text is kept before defaults replace it. */
export function backupKey(key: string, now: number = Date.now()): string {
  return `${key}_backup_${now}`;
}

/** Keeps each unreadable text under a backup key of its own; resolves with the keys written. */
export async function backUpUnreadable(io: SettingsIo, unreadable: readonly UnreadableText[]): Promise<string[]> {
  const now = Date.now();
  const keys: string[] = [];
  for (const { key, text } of unreadable) {
    const target = backupKey(key, now);
    await writeSetting(io, target, text);
    keys.push(target);
  }
  return keys;
}

/**
 * Writes one round: `shortcut_preferences_v1` first, then `state_v1`. Resolves with whether both
 * writes were answered as done.
 */
export async function writeStoredState(
  io: SettingsIo,
  state: StoredState,
  encoder: StateEncoder = createStateEncoder(),
  atClose = false,
): Promise<boolean> {
  let encoded: EncodedState;
  try {
    encoded = encoder.encode(state);
  } catch {
    console.error("[persist] Failed to serialize persisted state.");
    return true;  // nothing that a second try would change
  }
  // At the close both messages are handed over before anything is awaited.
  const shortcuts = writeSetting(io, SHORTCUT_PREFERENCES_KEY, encoded.shortcutPreferences, atClose).then(
    () => true,
    (error: unknown) => {
      console.error("[persist] Failed to persist shortcut preferences to SQLite.", error);
      return false;
    },
  );
  if (!atClose) await shortcuts;
  let written = true;
  try {
    await writeSetting(io, STATE_KEY, encoded.state, atClose);
  } catch (error) {
    written = false;
    console.error("[persist] Failed to persist main state payload to SQLite.", error);
  }
  return (await shortcuts) && written;
}

export interface StatePersister {
  /** (Re)starts the quiet period; the latest state is written when it ends. */
  schedule(state: StoredState): void;
  /** Writes a pending state now instead of at the end of its quiet period. */
  flush(): void;
  /**
   * Writes a pending state now, as the page closes: handed over before the page goes. A round
   * still unanswered is sent again this way.
   */
  flushAtClose(): void;
  /** Drops a pending write. */
  cancel(): void;
}

/**
 * Debounced writer: one write pair per quiet period after the last change, one round on its way
 * at a time. Two rounds on their way together could be stored in either order (a long history's
 * round is still being taken when the next arrives), so a round that comes due meanwhile waits
 * for the answer, and only the newest of those that waited is written.
 */
export function createStatePersister(io: SettingsIo, delayMs: number = PERSIST_DELAY_MS): StatePersister {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest: StoredState | undefined;
  // The state of the last round until it is answered as done: a page that closes meanwhile ends
  // that request (often before its close event, as a failure), so the close sends it again.
  let unanswered: StoredState | undefined;
  let onItsWay = false;
  let waiting: StoredState | undefined;
  const encoder = createStateEncoder();
  const write = (state: StoredState) => {
    if (onItsWay) {
      waiting = state;
      return;
    }
    onItsWay = true;
    unanswered = state;
    void writeStoredState(io, state, encoder).then((done) => {
      if (done && unanswered === state) unanswered = undefined;
      onItsWay = false;
      const next = waiting;
      waiting = undefined;
      if (next) write(next);
    });
  };
  const cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    latest = undefined;
  };
  return {
    schedule(state) {
      if (timer !== undefined) clearTimeout(timer);
      latest = state;
      timer = setTimeout(() => {
        timer = undefined;
        latest = undefined;
        write(state);
      }, delayMs);
    },
    flush() {
      const state = latest;
      cancel();
      if (state) write(state);
    },
    flushAtClose() {
      const state = latest ?? waiting ?? unanswered;
      cancel();
      unanswered = undefined;
      waiting = undefined;
      if (state) void writeStoredState(io, state, encoder, true);
    },
    cancel,
  };
}
