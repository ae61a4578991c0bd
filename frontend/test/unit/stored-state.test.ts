import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  baseOfRead,
  baseOfWholeText,
  createStateEncoder,
  createStatePersister,
  decodeShortcutPreferences,
  decodeStoredState,
  decodeStoredTexts,
  defaultStoredState,
  encodeStateEdit,
  encodeStoredState,
  listSegments,
  loadStoredState,
  normalizeFrameRate,
  readStoredState,
  type StateBase,
  type StoredState,
} from "@/state/stored-state";
import { native } from "@/native";
import { FakeNative } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { HANG_GUARD_MS } from "../support/hang-guard";

const MAC = "MacIntel";
const LINUX = "Linux x86_64";

const recording = {
  path: "/videos/a.webm",
  durationMs: 1000,
  frameRate: 5,
  fileSizeBytes: 10,
  createdAt: 1,
  attempts: [{ id: "1-a", createdAt: 2, prompt: "p", status: "done", result: { analysis: "x" }, custom: 1 }],
  extraField: "kept",
};

/** One serialisation of the whole object, as `state_v1` must read. */
function wholeText(state: StoredState): string {
  return JSON.stringify({
    version: 4,
    recordings: state.recordings,
    selectedPath: state.selectedPath,
    autoProcessOnStop: state.autoProcessOnStop,
    preferences: { recordAudio: state.preferences.recordAudio, frameRate: state.preferences.frameRate, videoQualityMode: state.preferences.videoQualityMode },
    activeView: state.activeView,
    voiceItems: state.voiceItems,
    selectedVoiceId: state.selectedVoiceId,
    voicePreferences: state.voicePreferences,
    shortcutPreferences: state.shortcutPreferences,
  });
}

describe("defaults", () => {
  it.each([
    [MAC, "Command+Shift+R", "Command+Shift+D"],
    [LINUX, "Control+Shift+R", "Control+Shift+D"],
    ["Win32", "Control+Shift+R", "Control+Shift+D"],
  ])("shortcuts on %s", (platform, video, voice) => {
    expect(defaultStoredState(platform).shortcutPreferences).toEqual({ videoShortcut: video, voiceShortcut: voice });
  });

  it("state without anything stored", () => {
    expect(decodeStoredState(null, null, MAC)).toEqual({
      recordings: [],
      selectedPath: null,
      autoProcessOnStop: true,
      preferences: { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" },
      activeView: "studio",
      voiceItems: [],
      selectedVoiceId: null,
      voicePreferences: {
        languageCode: "en",
        vocabularyHints: "",
        transcriptionModel: "google/gemini-3-flash-preview-transcribe",
        refinementModel: "openai/gpt-5.2-2025-12-11",
        autoPaste: true,
      },
      shortcutPreferences: { videoShortcut: "Command+Shift+R", voiceShortcut: "Command+Shift+D" },
    });
  });
});

describe("frame rate", () => {
  it.each<[unknown, number]>([
    [7.25, 7.3],
    [0.5, 1],
    [25, 20],
    ["7", 5],
    [Number.NaN, 5],
    [Number.POSITIVE_INFINITY, 5],
    [null, 5],
    [12, 12],
    [1, 1],
    [19.96, 20],
  ])("%s becomes %s", (stored, expected) => {
    expect(normalizeFrameRate(stored)).toBe(expected);
  });
});

describe("shortcut_preferences_v1", () => {
  it.each<[string, string | null, object | null]>([
    ["not stored", null, null],
    ["not JSON", "Command+Shift+R", null],
    ["not an object", '["Command+Shift+R"]', null],
    ["old notation in the video shortcut", '{"videoShortcut":"CommandOrControl+Shift+R","voiceShortcut":"Alt+D"}', null],
    ["old notation in the voice shortcut", '{"voiceShortcut":"CommandOrControl+D"}', null],
    ["only a voice shortcut", '{"voiceShortcut":"Alt+D"}', { videoShortcut: "Command+Shift+R", voiceShortcut: "Alt+D" }],
    [
      "unknown members ride along",
      '{"videoShortcut":"Alt+R","voiceShortcut":"Alt+D","note":1}',
      { videoShortcut: "Alt+R", voiceShortcut: "Alt+D", note: 1 },
    ],
  ])("%s", (_name, text, expected) => {
    expect(decodeShortcutPreferences(text, MAC)).toEqual(expected);
  });
});

describe("state_v1 reading", () => {
  const stored = (value: object) => JSON.stringify(value);

  it("takes recordings, selection and auto-run as stored, with unknown inner members", () => {
    const state = decodeStoredState(
      stored({ recordings: [recording, "junk"], selectedPath: "/videos/a.webm", autoProcessOnStop: false, other: 1 }),
      null,
      MAC,
    );
    expect(state.recordings).toEqual([recording]);
    expect(state.selectedPath).toBe("/videos/a.webm");
    expect(state.autoProcessOnStop).toBe(false);
    expect(state).not.toHaveProperty("other");
  });

  it("takes preferences and view only together", () => {
    const prefs = { recordAudio: false, frameRate: 7.25, videoQualityMode: "high", extra: true };
    expect(decodeStoredState(stored({ preferences: prefs }), null, MAC)).toMatchObject({
      preferences: { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" },
      activeView: "studio",
    });
    const both = decodeStoredState(stored({ preferences: prefs, activeView: "settings" }), null, MAC);
    expect(both.preferences).toEqual({ recordAudio: false, frameRate: 7.3, videoQualityMode: "high" });
    expect(both.activeView).toBe("settings");
    const junk = decodeStoredState(
      stored({ preferences: { recordAudio: "yes", frameRate: "x", videoQualityMode: "ultra" }, activeView: "billing" }),
      null,
      MAC,
    );
    expect(junk.preferences).toEqual({ recordAudio: true, frameRate: 5, videoQualityMode: "balanced" });
    expect(junk.activeView).toBe("studio");
  });

  it("takes the voice group only with all three members; voice preferences whole", () => {
    const voicePreferences = { languageCode: "de", vocabularyHints: "", transcriptionModel: "m", refinementModel: "r" };
    const item = { id: "1-a", createdAt: 1, durationMs: 5, text: "hi", languageCode: "de", pasted: true, tag: "x" };
    const partial = decodeStoredState(stored({ voiceItems: [item], voicePreferences }), null, MAC);
    expect(partial.voiceItems).toEqual([]);
    expect(partial.voicePreferences.autoPaste).toBe(true);

    const full = decodeStoredState(stored({ voiceItems: [item], selectedVoiceId: "1-a", voicePreferences }), null, MAC);
    expect(full.voiceItems).toEqual([item]);
    expect(full.selectedVoiceId).toBe("1-a");
    // Stored without autoPaste: taken as stored, so automatic pasting is off.
    expect(full.voicePreferences).toEqual(voicePreferences);
    expect(full.voicePreferences.autoPaste).toBeFalsy();

    const nulls = decodeStoredState(stored({ voiceItems: null, selectedVoiceId: null, voicePreferences: null }), null, MAC);
    expect(nulls.voicePreferences).toEqual(defaultStoredState(MAC).voicePreferences);
  });

  it("prefers the state's shortcuts, without the old-notation test", () => {
    const inState = { videoShortcut: "CommandOrControl+Shift+R", voiceShortcut: "Alt+D" };
    const state = decodeStoredState(stored({ shortcutPreferences: inState }), '{"videoShortcut":"Alt+V"}', MAC);
    expect(state.shortcutPreferences).toEqual(inState);
    // A state shortcut object that lacks a shortcut gets the default one, never a missing text.
    const partial = decodeStoredState(stored({ shortcutPreferences: { voiceShortcut: "Alt+D", x: 1 } }), null, MAC);
    expect(partial.shortcutPreferences).toEqual({ videoShortcut: "Command+Shift+R", voiceShortcut: "Alt+D", x: 1 });
    const fallBack = decodeStoredState(stored({ shortcutPreferences: null }), '{"videoShortcut":"Alt+V"}', MAC);
    expect(fallBack.shortcutPreferences).toEqual({ videoShortcut: "Alt+V", voiceShortcut: "Command+Shift+D" });
  });

  it("applies only the counted shortcut text when the state is absent or broken", () => {
    for (const text of [null, "{broken", "[]"]) {
      const state = decodeStoredState(text, '{"voiceShortcut":"Alt+D"}', LINUX);
      expect(state).toEqual({ ...defaultStoredState(LINUX), shortcutPreferences: { videoShortcut: "Control+Shift+R", voiceShortcut: "Alt+D" } });
    }
  });

  it("replaces members of the wrong kind, which the views could not show, by their defaults", () => {
    const state = decodeStoredState(
      stored({
        recordings: "not a list",
        selectedPath: 7,
        autoProcessOnStop: "false",
        voiceItems: { id: "x" },
        selectedVoiceId: false,
        voicePreferences: 3,
        shortcutPreferences: "Alt+R",
      }),
      null,
      LINUX,
    );
    expect(state).toEqual(defaultStoredState(LINUX));
  });

  it("reads a state written in an older format with defaults for the missing groups", () => {
    const state = decodeStoredState(stored({ version: 2, recordings: [recording], selectedPath: null }), null, MAC);
    expect(state.recordings).toHaveLength(1);
    expect(state.activeView).toBe("studio");
    expect(state.voicePreferences.autoPaste).toBe(true);
  });
});

describe("state_v1 writing", () => {
  it("writes version 4 and the members in order, compact, dropping unknown top-level members", () => {
    const state: StoredState = {
      ...defaultStoredState(MAC),
      recordings: [recording as never],
      preferences: { recordAudio: false, frameRate: 7.3, videoQualityMode: "low", extra: 1 } as never,
    };
    (state as unknown as Record<string, unknown>).stray = true;
    const encoded = encodeStoredState(state);
    const parsed = JSON.parse(encoded.state) as Record<string, unknown>;
    expect(Object.keys(parsed)).toEqual([
      "version",
      "recordings",
      "selectedPath",
      "autoProcessOnStop",
      "preferences",
      "activeView",
      "voiceItems",
      "selectedVoiceId",
      "voicePreferences",
      "shortcutPreferences",
    ]);
    expect(parsed.version).toBe(4);
    expect(parsed.preferences).toEqual({ recordAudio: false, frameRate: 7.3, videoQualityMode: "low" });
    expect(parsed.recordings).toEqual([recording]);
    expect(encoded.state).not.toMatch(/\s/);
    expect(encoded.shortcutPreferences).toBe('{"videoShortcut":"Command+Shift+R","voiceShortcut":"Command+Shift+D"}');
  });

  it("pieces the text together exactly as one serialisation of the whole object writes it", () => {
    const everything: StoredState = {
      recordings: [recording as never, { ...recording, path: "/videos/\u2028b.webm", goal: "g\"o\u00e9" } as never],
      selectedPath: "/videos/a.webm",
      autoProcessOnStop: false,
      preferences: { recordAudio: false, frameRate: 7.3, videoQualityMode: "high" },
      activeView: "settings",
      voiceItems: [{ id: "1-a", createdAt: 1, durationMs: 0, text: "caf\u00e9 \ud83c\udf89", languageCode: "fr", pasted: true, refinedText: "r", mood: { x: [1, null] } }],
      selectedVoiceId: "1-a",
      voicePreferences: { ...defaultStoredState(MAC).voicePreferences, autoPaste: false, extra: [true] },
      shortcutPreferences: { videoShortcut: "Alt+R", voiceShortcut: "Alt+D", more: { deep: 1 } },
    };
    const withUndefined = { ...everything, selectedPath: undefined as never, selectedVoiceId: undefined as never };
    const states: Array<[string, StoredState]> = [
      ["every member, unknown inner members", everything],
      ["members without a value", withUndefined],
      ["the defaults", defaultStoredState(LINUX)],
      ["empty lists and objects", { ...everything, recordings: [], voiceItems: [], voicePreferences: {} as never, shortcutPreferences: {} as never }],
    ];
    // One encoder through every state, as the persister keeps it, and a fresh one for each.
    const kept = createStateEncoder();
    for (const [name, state] of states) {
      expect(kept.encode(state).state, name).toBe(wholeText(state));
      expect(encodeStoredState(state).state, name).toBe(wholeText(state));
      expect(kept.encode(state).shortcutPreferences, name).toBe(JSON.stringify(state.shortcutPreferences));
    }
    // A member replaced by a new value is written anew, the others as they were kept.
    const changed = { ...everything, voiceItems: [...everything.voiceItems, { ...everything.voiceItems[0], id: "2-b" }] };
    kept.encode(everything);
    expect(kept.encode(changed).state).toBe(wholeText(changed));
  });

  it("round-trips through the reader", () => {
    const original = decodeStoredState(
      JSON.stringify({
        recordings: [recording],
        selectedPath: recording.path,
        autoProcessOnStop: false,
        preferences: { recordAudio: false, frameRate: 3, videoQualityMode: "high" },
        activeView: "voice",
        voiceItems: [],
        selectedVoiceId: null,
        voicePreferences: { languageCode: "fr", autoPaste: false, hint: "x" },
        shortcutPreferences: { videoShortcut: "Alt+R", voiceShortcut: "Alt+D", more: [1] },
      }),
      null,
      MAC,
    );
    const encoded = encodeStoredState(original);
    expect(decodeStoredState(encoded.state, encoded.shortcutPreferences, MAC)).toEqual(original);
  });
});

const voice = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  createdAt: 1_700_000_000_000,
  durationMs: 1500.5,
  text: `note ${id} caf\u00e9 \u2028 "q" \\ \n`,
  languageCode: "en",
  pasted: false,
  ...extra,
});

/**
 * One step of a sequence of writes as the native side takes them: the stored text read under a
 * base, a whole text under a base, or an edit; and the stored text after it. The same steps, in
 * frontend/test/fixtures/state-edits.json, are replayed against the program's own settings
 * commands and a real database file (tests/files/settings_command_test.cpp).
 */
interface EditStep {
  step: string;
  form: "read" | "whole" | "edit";
  base?: string;
  value: string;
  stored: string;
}

const FIXTURE = path.resolve(__dirname, "../fixtures/state-edits.json");

/** The page's writes through a history's life, each checked against one whole serialisation. */
function editSteps(): EditStep[] {
  const steps: EditStep[] = [];
  // Written by an older version: an unknown top-level member, unknown inner members, a recording
  // list with an entry that is not a record (the page drops it, so that list goes whole).
  const older = JSON.stringify({
    version: 3,
    stray: { kept: false },
    recordings: [recording, 5],
    selectedPath: recording.path,
    preferences: { frameRate: 7.25 },
    activeView: "voice",
    voiceItems: [voice("1-a", { mood: { x: [1, null] } }), voice("2-b"), voice("3-c", { refinedText: "r" })],
    selectedVoiceId: "2-b",
    voicePreferences: { languageCode: "de", extra: [true] },
  });
  const read = decodeStoredTexts(older, null, MAC);
  expect(read.whole).toEqual({ recordings: false, voiceItems: true });
  let base: StateBase = baseOfRead("fixture-read", read.state, read.whole);
  steps.push({ step: "an older version's text, read", form: "read", base: base.id, value: older, stored: older });
  let state = read.state;
  const edit = (step: string, next: StoredState) => {
    const encoded = encodeStateEdit(base, next);
    state = next;
    base = encoded.next;
    steps.push({ step, form: "edit", value: encoded.body, stored: wholeText(next) });
  };
  edit("the first edit after the load", state);
  edit("a deletion", { ...state, voiceItems: state.voiceItems.filter((item) => item.id !== "2-b"), selectedVoiceId: "1-a" });
  edit("a landing", { ...state, voiceItems: [voice("4-d"), ...state.voiceItems], selectedVoiceId: "4-d" });
  edit("an item's edit", { ...state, voiceItems: state.voiceItems.map((item) => (item.id === "1-a" ? { ...item, refinedText: "better \ud83c\udf89" } : item)) });
  edit("members without a value", { ...state, selectedPath: undefined as never, selectedVoiceId: undefined as never, activeView: "studio" });
  edit("the members back, a list emptied", { ...state, selectedPath: "/videos/a.webm", selectedVoiceId: null, recordings: [] });
  edit("a reorder and a new recording", {
    ...state,
    voiceItems: [...state.voiceItems].reverse(),
    recordings: [{ ...recording, path: "/videos/b.webm" } as never],
  });
  const whole = encodeStoredState(state).state;
  base = baseOfWholeText("fixture-whole", state);
  steps.push({ step: "a whole text under a new base", form: "whole", base: base.id, value: whole, stored: whole });
  edit("an edit of it", { ...state, voiceItems: state.voiceItems.slice(1), voicePreferences: { ...state.voicePreferences, languageCode: "fr" } });
  edit("the history emptied", { ...state, voiceItems: [], recordings: [] });
  return steps;
}

describe("state_v1 edits", () => {
  it("sends only what changed of each history list, found by reference", () => {
    const [a, b, c, d] = [{ n: 1 }, { n: 2 }, { n: 3 }, { n: 4 }];
    const cases: Array<[string, unknown[] | undefined, unknown[], unknown[]]> = [
      ["unchanged", [a, b, c], [a, b, c], [[0, 3]]],
      ["a deletion", [a, b, c], [a, c], [[0, 1], [2, 3]]],
      ["the first deleted", [a, b, c], [b, c], [[1, 3]]],
      ["a landing", [a, b], [d, a, b], ['{"n":4}', [0, 2]]],
      ["an item replaced", [a, b, c], [a, { n: 2 }, c], [[0, 1], '{"n":2}', [2, 3]]],
      ["a reorder", [a, b, c], [c, a, b], [[2, 3], [0, 2]]],
      ["a swap", [a, b, c, d], [a, c, b, d], [[0, 1], [2, 3], [1, 2], [3, 4]]],
      ["emptied", [a, b], [], []],
      ["from nothing known", undefined, [a, b], ['{"n":1}', '{"n":2}']],
      ["an item twice: looked up only between the common ends", [a, b], [a, a, b], [[0, 1], '{"n":1}', [1, 2]]],
    ];
    for (const [name, base, next, segments] of cases) expect(listSegments(base, next), name).toEqual(segments);
  });

  it("applied in turn, the edits store what one whole serialisation writes, byte for byte", () => {
    const fake = new FakeNative();
    const steps = editSteps();
    for (const { step, form, base, value, stored } of steps) {
      if (form === "read") {
        fake.settings.set("state_v1", value);
        fake.readSetting({ key: "state_v1", stateBase: base });
      } else {
        fake.writeSetting({ key: "state_v1", value, ...(form === "edit" ? { stateEdit: true } : { stateBase: base }) });
      }
      expect(fake.settings.get("state_v1"), step).toBe(stored);
    }
    // A deletion, a landing and an item's edit carry that item alone, never the history.
    for (const { step, value } of steps.filter((s) => ["a deletion", "a landing", "an item's edit"].includes(s.step)))
      expect(value.length, step).toBeLessThan(400);
    // The steps the program's own commands replay are these.
    if (process.env.VANTREL_WRITE_FIXTURES) writeFileSync(FIXTURE, `${JSON.stringify({ steps }, null, 1)}\n`);
    expect(JSON.parse(readFileSync(FIXTURE, "utf8")).steps).toEqual(steps);
  });
});

describe("reading and writing through the settings commands", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    installed = installFakeNative(new FakeNative());
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    installed.uninstall();
  });

  it("loads both keys and falls back to defaults when a read fails", async () => {
    installed.fake.settings.set("state_v1", JSON.stringify({ preferences: {}, activeView: "account" }));
    installed.fake.settings.set("shortcut_preferences_v1", '{"voiceShortcut":"Alt+D"}');
    const loaded = await loadStoredState(native, MAC);
    expect(loaded.activeView).toBe("account");
    expect(loaded.shortcutPreferences.voiceShortcut).toBe("Alt+D");
    expect(installed.fake.callsOf("get_key_value_command").map((c) => c.args)).toEqual([
      { key: "state_v1" },
      { key: "shortcut_preferences_v1" },
    ]);

    installed.fake.fail("get_key_value_command", "Database error: locked", "DATABASE_ERROR");
    expect(await loadStoredState(native, MAC)).toEqual(defaultStoredState(MAC));
  });

  it("writes one pair per quiet period, shortcut preferences first", async () => {
    vi.useFakeTimers();
    const persister = createStatePersister(native);
    const first = defaultStoredState(MAC);
    persister.schedule(first);
    await vi.advanceTimersByTimeAsync(200);
    const second = { ...first, activeView: "voice" as const };
    persister.schedule(second);
    await vi.advanceTimersByTimeAsync(219);
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2), { timeout: HANG_GUARD_MS });
    const keys = installed.fake.callsOf("set_key_value_command").map((c) => (c.args as { key: string }).key);
    expect(keys).toEqual(["shortcut_preferences_v1", "state_v1"]);
    expect(JSON.parse(installed.fake.settings.get("state_v1") ?? "{}").activeView).toBe("voice");
  });

  it("serialises a long history once, however many writes follow that do not change it", async () => {
    vi.useFakeTimers();
    const stringify = vi.spyOn(JSON, "stringify");
    let state = defaultStoredState(MAC);
    state.voiceItems = Array.from({ length: 2_000 }, (_, i) => ({ id: `v-${i}`, createdAt: i, durationMs: 1, text: `note ${i}`, languageCode: "en", pasted: false }));
    const serialisedHistories = () => stringify.mock.calls.filter(([value]) => value === state.voiceItems).length;
    const persister = createStatePersister(native);
    for (let change = 0; change < 50; change += 1) {
      state = { ...state, selectedVoiceId: `v-${change}` };
      persister.schedule(state);
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(serialisedHistories()).toBe(0);
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2), { timeout: HANG_GUARD_MS });
    expect(serialisedHistories()).toBe(1);
    // A selection and a view later, the history is written from the text kept of it.
    state = { ...state, selectedVoiceId: "v-7", activeView: "voice" };
    persister.schedule(state);
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(4), { timeout: HANG_GUARD_MS });
    expect(serialisedHistories()).toBe(1);
    const written = JSON.parse(installed.fake.settings.get("state_v1")!);
    expect(written.selectedVoiceId).toBe("v-7");
    expect(written.activeView).toBe("voice");
    expect(written.voiceItems).toHaveLength(2_000);
    // The values travel as raw bodies, unescaped, the key in the header: the first whole under a
    // base of its own, the next as an edit of it that carries only the two members changed.
    const [first, last] = installed.fake.callsOf("set_key_value_command").filter((c) => (c.args as { key: string }).key === "state_v1");
    expect(first!.raw?.headers["x-settings-key"]).toBe("state_v1");
    expect(first!.raw?.headers["x-state-base"]).toMatch(/\S/);
    expect(JSON.parse(new TextDecoder().decode(first!.raw?.body)).voiceItems).toHaveLength(2_000);
    expect(last!.raw?.headers["x-state-edit"]).toBeDefined();
    expect(JSON.parse(new TextDecoder().decode(last!.raw?.body))).toEqual({
      base: first!.raw?.headers["x-state-base"],
      seq: 1,
      members: { activeView: '"voice"', selectedVoiceId: '"v-7"' },
    });
  });

  it("still writes the state when the shortcut write fails, and says which failed", async () => {
    vi.useFakeTimers();
    let calls = 0;
    installed.fake.on("set_key_value_command", (args) => {
      calls += 1;
      if (args.key === "shortcut_preferences_v1") throw new Error("Database error: busy");
      installed.fake.settings.set(String(args.key), String(args.value));
      return null;
    });
    createStatePersister(native).schedule(defaultStoredState(MAC));
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(calls).toBe(2), { timeout: HANG_GUARD_MS });
    expect(installed.fake.settings.has("state_v1")).toBe(true);
    expect(console.error).toHaveBeenCalledWith("[persist] Failed to persist shortcut preferences to SQLite.", expect.anything());
  });

  it("writes nothing when the state cannot be serialised", async () => {
    vi.useFakeTimers();
    const state = defaultStoredState(MAC);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    state.recordings = [cyclic as never];
    createStatePersister(native).schedule(state);
    await vi.advanceTimersByTimeAsync(500);
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(0);
    expect(console.error).toHaveBeenCalledWith("[persist] Failed to serialize persisted state.");
  });

  it("hands a pending write over as the page closes, before the page goes", async () => {
    vi.useFakeTimers();
    const persister = createStatePersister(native);
    persister.schedule({ ...defaultStoredState(MAC), activeView: "account" });
    const post = vi.spyOn(window.__VANTREL__!, "postMessage");
    persister.flushAtClose();
    // Both messages are handed over at once: no timer, no answer and no fetch is waited for.
    expect(post.mock.calls.map(([text]) => (JSON.parse(text) as { payload: { key: string } }).payload.key)).toEqual([
      "shortcut_preferences_v1",
      "state_v1",
    ]);
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2), { timeout: HANG_GUARD_MS });
    expect(installed.fake.callsOf("set_key_value_command").map((c) => (c.args as { key: string }).key)).toEqual([
      "shortcut_preferences_v1",
      "state_v1",
    ]);
    expect(JSON.parse(installed.fake.settings.get("state_v1")!).activeView).toBe("account");
    persister.flushAtClose();
    await vi.advanceTimersByTimeAsync(500);
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2);

    // A round on its way when the page closes, which the closing page ends (often before its
    // close event, as a failure), is sent again as messages.
    let endRequest: (error: Error) => void = () => {};
    installed.fake.on("set_key_value_command", (args, context) => {
      if (context.raw) return new Promise((_resolve, reject) => (endRequest = reject));
      installed.fake.settings.set(String(args.key), String(args.value));
      return null;
    });
    persister.schedule({ ...defaultStoredState(MAC), activeView: "settings" });
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(3), { timeout: HANG_GUARD_MS });
    expect(JSON.parse(installed.fake.settings.get("state_v1")!).activeView).toBe("account");
    endRequest(new Error("Load cancelled"));
    await vi.advanceTimersByTimeAsync(0);
    persister.flushAtClose();
    await vi.waitFor(() => expect(JSON.parse(installed.fake.settings.get("state_v1")!).activeView).toBe("settings"), { timeout: HANG_GUARD_MS });
  });

  it("keeps one round on its way: a round due meanwhile waits, and only the newest of those is written", async () => {
    vi.useFakeTimers();
    const held: Array<() => void> = [];
    const written: string[] = [];
    installed.fake.on("set_key_value_command", (args, context) => {
      const store = () => {
        installed.fake.writeSetting(args);
        if (args.key === "state_v1") written.push(JSON.parse(installed.fake.settings.get("state_v1")!).activeView);
        return null;
      };
      // The first state write is slow to be taken, as a long history's is.
      if (context.raw && args.key === "state_v1" && written.length === 0 && held.length === 0)
        return new Promise((resolve) => held.push(() => resolve(store())));
      return store();
    });
    const persister = createStatePersister(native);
    persister.schedule({ ...defaultStoredState(MAC), activeView: "voice" });
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(held).toHaveLength(1), { timeout: HANG_GUARD_MS });
    for (const view of ["studio", "account", "settings"] as const) {
      persister.schedule({ ...defaultStoredState(MAC), activeView: view });
      await vi.advanceTimersByTimeAsync(220);
    }
    // Nothing is sent beside the round on its way.
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2);
    held[0]!();
    await vi.waitFor(() => expect(written).toEqual(["voice", "settings"]), { timeout: HANG_GUARD_MS });
    await vi.advanceTimersByTimeAsync(500);
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(4);
    expect(JSON.parse(installed.fake.settings.get("state_v1")!).activeView).toBe("settings");
  });

  // A long history, read under a base: rounds then carry only what changed, and a base the
  // program no longer holds (another write came between) costs one whole text, which sets a new one.
  it("writes edits of the text read, and the whole text when the program no longer holds the base", async () => {
    vi.useFakeTimers();
    const { fake } = installed;
    const items = Array.from({ length: 500 }, (_, i) => voice(`v-${i}`));
    fake.settings.set("state_v1", JSON.stringify({ ...defaultStoredState(MAC), voiceItems: items, selectedVoiceId: "v-0" }));
    const read = await readStoredState(native, MAC, "read-1");
    expect(read.status).toBe("read");
    if (read.status !== "read") return;
    expect(fake.callsOf("get_key_value_command")[0]!.raw?.headers["x-state-base"]).toBe("read-1");
    const persister = createStatePersister(native);
    persister.startFrom(read.base);
    const stateWrites = () => fake.callsOf("set_key_value_command").filter((c) => (c.args as { key: string }).key === "state_v1");
    const round = async (state: StoredState, writes: number) => {
      persister.schedule(state);
      await vi.advanceTimersByTimeAsync(220);
      await vi.waitFor(() => expect(stateWrites()).toHaveLength(writes), { timeout: HANG_GUARD_MS });
      expect(fake.settings.get("state_v1")).toBe(wholeText(state));
    };
    let state: StoredState = { ...read.state, voiceItems: read.state.voiceItems.filter((item) => item.id !== "v-3") };
    await round(state, 1);
    expect(stateWrites()[0]!.raw?.headers["x-state-edit"]).toBeDefined();
    expect(stateWrites()[0]!.raw!.body.length).toBeLessThan(1_000);
    // Another write of state_v1 (an older page's, say) leaves no base for the page's edits.
    fake.writeSetting({ key: "state_v1", value: "{}" });
    state = { ...state, voiceItems: [voice("new"), ...state.voiceItems], selectedVoiceId: "new" };
    await round(state, 3);
    const [refused, whole] = stateWrites().slice(1);
    expect(refused!.raw?.headers["x-state-edit"]).toBeDefined();
    expect(whole!.raw?.headers["x-state-base"]).toMatch(/\S/);
    expect(console.error).not.toHaveBeenCalled();
    state = { ...state, activeView: "voice" };
    await round(state, 4);
    expect(JSON.parse(new TextDecoder().decode(stateWrites()[3]!.raw?.body))).toMatchObject({ base: whole!.raw?.headers["x-state-base"], seq: 1 });
  });

  // The close sends the round whose answer never came again, then the newest state as an edit of
  // what that round makes: nothing is lost whether the program took that round or not.
  it.each([
    ["the program took the round whose answer was lost", true],
    ["the round never reached the program", false],
  ])("at the close: %s", async (_name, taken) => {
    vi.useFakeTimers();
    const { fake } = installed;
    fake.settings.set("state_v1", JSON.stringify({ ...defaultStoredState(MAC), voiceItems: [voice("a"), voice("b")] }));
    const read = await readStoredState(native, MAC, "read-2");
    if (read.status !== "read") throw new Error("not read");
    const persister = createStatePersister(native);
    persister.startFrom(read.base);
    let endRequest: (error: Error) => void = () => {};
    fake.on("set_key_value_command", (args, context) => {
      if (context.raw && args.key === "state_v1") {
        if (taken) fake.writeSetting(args);
        return new Promise((_resolve, reject) => (endRequest = reject));
      }
      return fake.writeSetting(args);
    });
    const first = { ...read.state, voiceItems: read.state.voiceItems.slice(1) };
    persister.schedule(first);
    await vi.advanceTimersByTimeAsync(220);
    await vi.waitFor(() => expect(fake.callsOf("set_key_value_command")).toHaveLength(2), { timeout: HANG_GUARD_MS });
    endRequest(new Error("Load cancelled"));
    await vi.advanceTimersByTimeAsync(0);
    const newest = { ...first, voiceItems: [voice("c"), ...first.voiceItems], activeView: "voice" as const };
    persister.schedule(newest);
    const post = vi.spyOn(window.__VANTREL__!, "postMessage");
    persister.flushAtClose();
    const sent = post.mock.calls.map(([text]) => (JSON.parse(text) as { payload: Record<string, unknown> }).payload);
    expect(sent.map((p) => [p.key, p.stateEdit === true])).toEqual([
      ["shortcut_preferences_v1", false],
      ["state_v1", true],
      ["shortcut_preferences_v1", false],
      ["state_v1", true],
    ]);
    expect(JSON.parse(String(sent[3]!.value))).toEqual({
      base: "read-2",
      seq: 2,
      members: { voiceItems: [JSON.stringify(voice("c")), [0, 1]], activeView: '"voice"' },
    });
    await vi.waitFor(() => expect(fake.settings.get("state_v1")).toBe(wholeText(newest)), { timeout: HANG_GUARD_MS });
  });

  it("flushes a pending write at once and cancels cleanly", async () => {
    vi.useFakeTimers();
    const persister = createStatePersister(native);
    persister.schedule(defaultStoredState(MAC));
    persister.flush();
    await vi.waitFor(() => expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2), { timeout: HANG_GUARD_MS });
    persister.schedule(defaultStoredState(MAC));
    persister.cancel();
    await vi.advanceTimersByTimeAsync(1000);
    expect(installed.fake.callsOf("set_key_value_command")).toHaveLength(2);
  });
});
