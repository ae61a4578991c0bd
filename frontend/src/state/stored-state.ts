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

/** Which history lists the read took whole from the stored text: item for item, in its order. */
export interface ListsTakenWhole {
  recordings: boolean;
  voiceItems: boolean;
}

function everyItemARecord(value: unknown): boolean {
  return Array.isArray(value) && value.every(isObject);
}

/** The page's state from the two stored texts, each parsed once, and those that were unreadable. */
export function decodeStoredTexts(
  stateText: string | null | undefined,
  shortcutText: string | null | undefined,
  platformText: string = browserPlatform(),
): { state: StoredState; unreadable: UnreadableText[]; whole: ListsTakenWhole } {
  const unreadable: UnreadableText[] = [];
  const stored = parseStored(STATE_KEY, stateText, unreadable);
  const shortcuts = parseStored(SHORTCUT_PREFERENCES_KEY, shortcutText, unreadable);
  return { ...decodeStoredObjects(stored, shortcuts, platformText), unreadable };
}

/** The page's state from the two stored objects, as parsed (null: absent or unreadable). */
function decodeStoredObjects(
  stored: Record<string, unknown> | null,
  shortcuts: Record<string, unknown> | null,
  platformText: string,
): { state: StoredState; whole: ListsTakenWhole } {
  const counted = countedShortcuts(shortcuts, platformText);
  const state = defaultStoredState(platformText);
  const whole: ListsTakenWhole = { recordings: false, voiceItems: false };
  if (!stored) {
    if (counted) state.shortcutPreferences = counted;
    return { state, whole };
  }

  whole.recordings = everyItemARecord(stored.recordings);
  state.recordings = records<RecordingEntry>(stored.recordings);
  state.selectedPath = textOrNull(stored.selectedPath);
  state.autoProcessOnStop = typeof stored.autoProcessOnStop === "boolean" ? stored.autoProcessOnStop : true;

  if ("preferences" in stored && "activeView" in stored) {
    state.preferences = normalizeRecordingPreferences(stored.preferences);
    state.activeView = normalizeActiveView(stored.activeView);
  }

  if ("voiceItems" in stored && "selectedVoiceId" in stored && "voicePreferences" in stored) {
    whole.voiceItems = everyItemARecord(stored.voiceItems);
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
  return { state, whole };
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
// Edits: a write that sends what changed since the text the native side holds

/** The members of `state_v1` as an edit names them: `version` and the stored members. */
const EDITED_MEMBERS = ["version", ...STATE_MEMBERS] as const;
type EditedMember = (typeof EDITED_MEMBERS)[number];
type HistoryList = "recordings" | "voiceItems";

function isHistoryList(member: EditedMember): member is HistoryList {
  return member === "recordings" || member === "voiceItems";
}

function editedValue(state: StoredState, member: EditedMember): unknown {
  if (member === "version") return STATE_FORMAT_VERSION;
  return member === "preferences" ? state.preferences : state[member];
}

/**
 * What the native side holds of `state_v1`, as the base of the page's next edit: the identity the
 * page gave it, the sequence of the last edit it took, and the value of each member it knows as
 * the page's state had it (a history list by its array, whose items it holds in that order). A
 * member missing from `values` is not known there: the next edit gives it whole.
 */
export interface StateBase {
  id: string;
  seq: number;
  values: ReadonlyMap<EditedMember, unknown>;
  /**
   * History lists whose array holds a stand-in (`marker`) for `count` items the native side holds
   * there and the page has not loaded: an edit keeps them as one run where the stand-in stands.
   */
  tails?: ReadonlyMap<HistoryList, { marker: object; count: number }>;
}

/**
 * A stand-in in a history list for the items the page has not loaded yet. It has no member that
 * the page's changes match on, and it cannot be serialised: a text that would lose those items is
 * never written.
 */
export function unloadedItemsMarker(): object {
  return Object.freeze({
    toJSON(): never {
      throw new Error("The history is not loaded whole");
    },
  });
}

/** Segments over a list whose base holds a stand-in at `at` for `count` items, as runs of those items. */
function throughTail(segments: ListSegment[], at: number, count: number): ListSegment[] {
  const moved = (index: number) => (index <= at ? index : index + count - 1);
  return segments.map((segment) => (typeof segment === "string" ? segment : [moved(segment[0]), moved(segment[1])]));
}

/** A fresh identity for a base. */
export function newStateBaseId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 12)}`;
}

/** The base of a whole text written from `state`: every member as it stands. */
export function baseOfWholeText(id: string, state: StoredState): StateBase {
  return { id, seq: 0, values: new Map(EDITED_MEMBERS.map((member) => [member, editedValue(state, member)])) };
}

/**
 * The base of the stored text read under `id` into `state`: only the history lists that the read
 * took whole (the others, and every other member, go in the first edit).
 */
export function baseOfRead(id: string, state: StoredState, whole: ListsTakenWhole): StateBase {
  const values = new Map<EditedMember, unknown>();
  if (whole.recordings) values.set("recordings", state.recordings);
  if (whole.voiceItems) values.set("voiceItems", state.voiceItems);
  return { id, seq: 0, values };
}

/** A segment of a history list in an edit: a run [from, to) of the base's items, or one item's text. */
export type ListSegment = string | [number, number];

function itemText(item: unknown): string {
  return JSON.stringify(item) ?? "null";
}

/**
 * The segments that make `next` of `base` (undefined: every item sent). Items are matched by
 * reference: the common start and end are runs, and in between each item the base holds is found
 * where it stood there; only new or changed items are serialised.
 */
export function listSegments(base: readonly unknown[] | undefined, next: readonly unknown[]): ListSegment[] {
  if (!base) return next.map(itemText);
  const out: ListSegment[] = [];
  const keep = (from: number, to: number) => {
    const last = out.at(-1);
    if (Array.isArray(last) && last[1] === from) last[1] = to;
    else out.push([from, to]);
  };
  let start = 0;
  while (start < base.length && start < next.length && base[start] === next[start]) start += 1;
  let end = 0;
  while (end < base.length - start && end < next.length - start && base[base.length - 1 - end] === next[next.length - 1 - end]) end += 1;
  if (start > 0) keep(0, start);
  if (start < next.length - end) {
    const where = new Map<unknown, number>();
    for (let i = start; i < base.length - end; i += 1) if (!where.has(base[i])) where.set(base[i], i);
    for (let i = start; i < next.length - end; i += 1) {
      const at = where.get(next[i]);
      if (at === undefined) out.push(itemText(next[i]));
      else keep(at, at + 1);
    }
  }
  if (end > 0) keep(base.length - end, base.length);
  return out;
}

export interface EncodedEdit {
  /** The edit as the native side reads it (JSON text). */
  body: string;
  /** The base once the native side has taken it. */
  next: StateBase;
}

/**
 * The edit that makes `state` of `base`: each member whose value is not the one the base holds,
 * a history list as segments, any other member as its text (null when it has no value). Throws
 * when a member cannot be serialised.
 */
export function encodeStateEdit(base: StateBase, state: StoredState): EncodedEdit {
  const members: Record<string, string | ListSegment[] | null> = {};
  const values = new Map(base.values);
  const tails = new Map(base.tails);
  for (const member of EDITED_MEMBERS) {
    const value = editedValue(state, member);
    if (base.values.has(member) && Object.is(base.values.get(member), value)) continue;
    if (isHistoryList(member)) {
      const known = base.values.get(member);
      const tail = base.tails?.get(member);
      let segments = Array.isArray(value) ? listSegments(Array.isArray(known) ? known : undefined, value) : null;
      const at = tail && Array.isArray(known) ? known.indexOf(tail.marker) : -1;
      if (segments && tail && at >= 0) segments = throughTail(segments, at, tail.count);
      members[member] = segments;
      if (tail && !(Array.isArray(value) && value.includes(tail.marker))) tails.delete(member);
    } else {
      const text: string | undefined = JSON.stringify(member === "version" ? value : writtenMember(state, member));
      members[member] = text === undefined ? null : text;
    }
    values.set(member, value);
  }
  const seq = base.seq + 1;
  const next: StateBase = tails.size > 0 ? { id: base.id, seq, values, tails } : { id: base.id, seq, values };
  return { body: JSON.stringify({ base: base.id, seq, members }), next };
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
/**
 * The request header that names a base of the page's edits: on the read of `state_v1`, the text
 * served becomes that base; on a whole write, the text written. The argument `stateBase` in the
 * JSON form.
 */
export const STATE_BASE_HEADER = "x-state-base";
/** The request header that marks the value as an edit; the argument `stateEdit` in the JSON form. */
export const STATE_EDIT_HEADER = "x-state-edit";

/** How a write of `state_v1` stands to the page's edits. */
export type StateWriteForm = { base: string } | { edit: true };

function keyHeader(key: string): Record<string, string> {
  return { [SETTINGS_KEY_HEADER]: encodeURIComponent(key) };
}

function readSetting(io: SettingsIo, key: string, base?: string): Promise<string | null> {
  const headers = keyHeader(key);
  if (base !== undefined) headers[STATE_BASE_HEADER] = base;
  return io.invokeRaw<string | null>("get_key_value_command", "", headers);
}

async function writeSetting(io: SettingsIo, key: string, value: string, atClose = false, form?: StateWriteForm): Promise<void> {
  if (atClose) {
    const args: Record<string, unknown> = { key, value };
    if (form && "base" in form) args.stateBase = form.base;
    if (form && "edit" in form) args.stateEdit = true;
    await io.invoke("set_key_value_command", args);
    return;
  }
  const headers = keyHeader(key);
  if (form && "base" in form) headers[STATE_BASE_HEADER] = form.base;
  if (form && "edit" in form) headers[STATE_EDIT_HEADER] = "1";
  await io.invokeRaw("set_key_value_command", value, headers);
}

/**
 * A stored state read in parts whose history lists are still to come whole: `state` holds the
 * first items of each list.
 */
export interface StateTail {
  /** How many items of each list are still to come. */
  unloaded: Record<HistoryList, number>;
  /**
   * The read state with a stand-in at the end of each list for the items still to come, as the
   * base holds it: what the page changes of it while the rest loads can be written as an edit.
   */
  marked: StoredState;
  /**
   * Reads the rest of the lists, a piece at a time, each parsed in a task of its own: the read
   * state whole, and the base that then holds it. Rejects when a piece cannot be read.
   */
  load(): Promise<{ state: StoredState; base: StateBase }>;
}

export type StoredStateRead =
  /**
   * Both keys were read; `unreadable` lists stored texts that had to be replaced by defaults;
   * `base`, when the read named one, is what the native side now holds as the base of edits;
   * `tail`, when the lists came in part, loads the rest.
   */
  | { status: "read"; state: StoredState; unreadable: UnreadableText[]; base?: StateBase; tail?: StateTail }
  /** A read command failed: the state is the defaults, and nothing must be written over. */
  | { status: "failed"; state: StoredState; error: unknown };

/** The command that serves the head of `state_v1`: every member, each history list's first items. */
export const STATE_HEAD_COMMAND = "get_state_head_command";
/** The command that serves a history list's further items of the text the head came from. */
export const STATE_ITEMS_COMMAND = "get_state_items_command";
/** How many items of each history list the head holds: more than a view shows at once. */
export const HEAD_WINDOW = 100;

const HISTORY_LISTS = ["recordings", "voiceItems"] as const satisfies readonly HistoryList[];

function countOf(value: unknown): number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

/** The items of `list` from `from` to `total`, a piece an answer. */
async function readItems(io: SettingsIo, base: string, list: HistoryList, from: number, total: number): Promise<unknown[]> {
  const items: unknown[] = [];
  for (let at = from; at < total; ) {
    const text = await io.invokeRaw<string>(STATE_ITEMS_COMMAND, JSON.stringify({ base, list, from: at }));
    const piece: unknown = typeof text === "string" ? JSON.parse(text) : null;
    if (!Array.isArray(piece) || piece.length === 0 || !piece.every(isObject)) throw new Error(`The stored ${list} could not be read`);
    for (const item of piece) items.push(item);
    at += piece.length;
  }
  if (items.length !== total - from) throw new Error(`The stored ${list} could not be read`);
  return items;
}

/**
 * Reads `state_v1` in parts under `baseId`: undefined when the native side serves it whole (or
 * cannot serve its head), and then the page reads it whole.
 */
async function readInParts(io: SettingsIo, platformText: string, baseId: string): Promise<StoredStateRead | undefined> {
  let head: Record<string, unknown> | null;
  try {
    head = parseObject(await io.invokeRaw<string | null>(STATE_HEAD_COMMAND, JSON.stringify({ base: baseId, window: HEAD_WINDOW })));
  } catch {
    return undefined;
  }
  if (!head || !isObject(head.counts) || !(head.state === null || isObject(head.state))) return undefined;
  let shortcutText: string | null;
  try {
    shortcutText = await readSetting(io, SHORTCUT_PREFERENCES_KEY);
  } catch (error) {
    return { status: "failed", state: defaultStoredState(platformText), error };
  }
  const counts = head.counts;
  const unreadable: UnreadableText[] = [];
  const shortcuts = parseStored(SHORTCUT_PREFERENCES_KEY, shortcutText, unreadable);
  const { state, whole } = decodeStoredObjects(head.state as Record<string, unknown> | null, shortcuts, platformText);
  const unloaded: Record<HistoryList, number> = { recordings: 0, voiceItems: 0 };
  for (const list of HISTORY_LISTS) if (whole[list]) unloaded[list] = Math.max(0, countOf(counts[list]) - state[list].length);
  if (unloaded.recordings === 0 && unloaded.voiceItems === 0) return { status: "read", state, unreadable, base: baseOfRead(baseId, state, whole) };

  const marked: StoredState = { ...state };
  const tails = new Map<HistoryList, { marker: object; count: number }>();
  for (const list of HISTORY_LISTS) {
    if (unloaded[list] === 0) continue;
    const marker = unloadedItemsMarker();
    tails.set(list, { marker, count: unloaded[list] });
    (marked[list] as unknown[]) = [...state[list], marker];
  }
  const load = async () => {
    const full: StoredState = { ...state };
    await Promise.all(
      HISTORY_LISTS.filter((list) => unloaded[list] > 0).map(async (list) => {
        const from = state[list].length;
        const rest = await readItems(io, baseId, list, from, from + unloaded[list]);
        (full[list] as unknown[]) = [...state[list], ...rest];
      }),
    );
    return { state: full, base: baseOfRead(baseId, full, whole) };
  };
  return { status: "read", state, unreadable, base: { ...baseOfRead(baseId, marked, whole), tails }, tail: { unloaded, marked, load } };
}

/**
 * Reads both keys at once and says whether what is stored may be written over. With `baseId` the
 * text read of `state_v1` becomes the base of the page's edits under that identity, and a long
 * history comes in parts: its head first, the rest through the read's `tail`.
 */
export async function readStoredState(
  io: SettingsIo,
  platformText: string = browserPlatform(),
  baseId?: string,
): Promise<StoredStateRead> {
  if (baseId !== undefined) {
    const parts = await readInParts(io, platformText, baseId);
    if (parts) return parts;
  }
  let stateText: string | null;
  let shortcutText: string | null;
  try {
    [stateText, shortcutText] = await Promise.all([readSetting(io, STATE_KEY, baseId), readSetting(io, SHORTCUT_PREFERENCES_KEY)]);
  } catch (error) {
    return { status: "failed", state: defaultStoredState(platformText), error };
  }
  const { state, unreadable, whole } = decodeStoredTexts(stateText, shortcutText, platformText);
  return { status: "read", state, unreadable, ...(baseId === undefined ? {} : { base: baseOfRead(baseId, state, whole) }) };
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
 * Writes one round: `shortcut_preferences_v1` first, then `state_v1` whole. Resolves with whether
 * both writes were answered as done.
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
  const shortcuts = writeShortcuts(io, encoded.shortcutPreferences, atClose);
  if (!atClose) await shortcuts;
  const written = await writeState(io, encoded.state, atClose);
  if (written !== true) console.error("[persist] Failed to persist main state payload to SQLite.", written.error);
  return (await shortcuts) && written === true;
}

function writeShortcuts(io: SettingsIo, text: string, atClose: boolean): Promise<boolean> {
  return writeSetting(io, SHORTCUT_PREFERENCES_KEY, text, atClose).then(
    () => true,
    (error: unknown) => {
      console.error("[persist] Failed to persist shortcut preferences to SQLite.", error);
      return false;
    },
  );
}

async function writeState(io: SettingsIo, value: string, atClose: boolean, form?: StateWriteForm): Promise<true | { error: unknown }> {
  try {
    await writeSetting(io, STATE_KEY, value, atClose, form);
    return true;
  } catch (error) {
    return { error };
  }
}

/** A refusal the native side answered (it took the request and said no), not a request that ended. */
function answeredRefusal(error: unknown): boolean {
  return typeof error === "object" && error !== null && "code" in error && "message" in error;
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
  /** What the native side holds as the base of edits (from the read); until then rounds go whole. */
  startFrom(base: StateBase | undefined): void;
  /**
   * The same base known better (the rest of a history read in parts): taken only while the base
   * is still that one, no edit of it sent.
   */
  knowBetter(base: StateBase): void;
}

/** One round's `state_v1` write: an edit of a base, or the whole text under a new base. */
interface Round {
  state: StoredState;
  shortcuts: string;
  value: string;
  form: StateWriteForm;
  /** The base once this round is taken. */
  next: StateBase;
}

/**
 * Debounced writer: one write pair per quiet period after the last change, one round on its way
 * at a time. Two rounds on their way together could be stored in either order (a long history's
 * round is still being taken when the next arrives), so a round that comes due meanwhile waits
 * for the answer, and only the newest of those that waited is written.
 *
 * `state_v1` goes as an edit of the base the native side holds (what changed since the last round
 * it took); without a base, or when the native side refuses the edit, the whole text goes under a
 * new base. A round whose request ended unanswered leaves no base, as it may or may not have been
 * taken: the next round goes whole, and the close sends it again before the newest state.
 */
export function createStatePersister(io: SettingsIo, delayMs: number = PERSIST_DELAY_MS): StatePersister {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest: StoredState | undefined;
  let base: StateBase | undefined;
  // The last round until it is answered as done: a page that closes meanwhile ends that request
  // (often before its close event, as a failure), so the close sends it again.
  let unanswered: Round | undefined;
  let onItsWay = false;
  let waiting: StoredState | undefined;
  // Counts the closes: a round begun before one leaves the base and the unanswered round alone.
  let closes = 0;
  const encoder = createStateEncoder();

  const prepare = (state: StoredState, from: StateBase | undefined, whole = false): Round | undefined => {
    try {
      if (from && !whole) {
        const edit = encodeStateEdit(from, state);
        return { state, shortcuts: String(JSON.stringify(state.shortcutPreferences)), value: edit.body, form: { edit: true }, next: edit.next };
      }
      const id = newStateBaseId();
      const encoded = encoder.encode(state);
      return { state, shortcuts: encoded.shortcutPreferences, value: encoded.state, form: { base: id }, next: baseOfWholeText(id, state) };
    } catch {
      console.error("[persist] Failed to serialize persisted state.");
      return undefined;
    }
  };

  const round = async (state: StoredState): Promise<void> => {
    const epoch = closes;
    let sent = prepare(state, base);
    if (!sent) return;  // nothing that a second try would change
    unanswered = sent;
    const shortcuts = await writeShortcuts(io, sent.shortcuts, false);
    let written = await writeState(io, sent.value, false, sent.form);
    if (written !== true && "edit" in sent.form && answeredRefusal(written.error) && epoch === closes) {
      // The native side does not hold the edit's base: the whole text sets a new one.
      const whole = prepare(state, undefined, true);
      if (whole) {
        sent = whole;
        unanswered = whole;
        written = await writeState(io, whole.value, false, whole.form);
      }
    }
    if (written !== true) console.error("[persist] Failed to persist main state payload to SQLite.", written.error);
    if (epoch !== closes) return;
    base = written === true ? sent.next : undefined;
    if (written === true && shortcuts && unanswered === sent) unanswered = undefined;
  };

  const write = (state: StoredState) => {
    if (onItsWay) {
      waiting = state;
      return;
    }
    onItsWay = true;
    void round(state).then(() => {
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
      const newest = latest ?? waiting;
      const again = unanswered;
      cancel();
      unanswered = undefined;
      waiting = undefined;
      closes += 1;
      // Every message is handed over before anything is awaited, in order: the round that may not
      // have been taken (a no-op if it was), then the newest state as an edit of what that round
      // makes, or of the base, or whole.
      if (again) {
        void writeShortcuts(io, again.shortcuts, true);
        void writeState(io, again.value, true, again.form);
      }
      const from = again ? again.next : base;
      const last = newest ? prepare(newest, from) : undefined;
      // What the close sends is not answered before the page goes: should the page stay, its next
      // round goes whole.
      base = undefined;
      if (last) {
        void writeShortcuts(io, last.shortcuts, true);
        void writeState(io, last.value, true, last.form).then((written) => {
          if (written !== true) console.error("[persist] Failed to persist main state payload to SQLite.", written.error);
        });
      }
    },
    cancel,
    startFrom(from) {
      base = from;
    },
    knowBetter(better) {
      if (base && !onItsWay && unanswered === undefined && base.id === better.id && base.seq === 0 && better.seq === 0) base = better;
    },
  };
}
