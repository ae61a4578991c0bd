import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodeStoredState, defaultStoredState, encodeStoredState, HEAD_WINDOW, type StoredState } from "@/state/stored-state";
import { useStoredState, type StoredStateHandle, type StoredStateProblem } from "@/state/use-stored-state";
import { CommandFailure, FakeNative, serializableError } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { render, settle } from "../support/render";

const GOOD = JSON.stringify({ version: 4, activeView: "voice", preferences: {}, recordings: [{ path: "/r/1.webm" }] });
const TRUNCATED = GOOD.slice(0, 30);

describe("the stored state is written over only after a successful read", () => {
  let installed: InstalledFake;
  let handle: StoredStateHandle;
  let problems: StoredStateProblem[];
  function Probe() {
    handle = useStoredState({ onProblem: (problem) => problems.push(problem) });
    return null;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    installed = installFakeNative(new FakeNative());
    problems = [];
  });
  afterEach(() => {
    installed.uninstall();
    vi.useRealTimers();
  });

  const writes = () => installed.fake.callsOf("set_key_value_command").map((c) => (c.args as { key: string }).key);
  async function wait(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  }

  type Case = [
    name: string,
    script: (fake: FakeNative) => void,
    problem: StoredStateProblem["kind"] | null,
    writtenKeys: RegExp[],
    stateAfter: string | null,
  ];
  const cases: Case[] = [
    ["a good read", (fake) => fake.settings.set("state_v1", GOOD), null, [/^shortcut_preferences_v1$/, /^state_v1$/], "voice"],
    ["nothing stored", () => {}, null, [/^shortcut_preferences_v1$/, /^state_v1$/], "studio"],
    [
      "a locked database",
      (fake) => {
        fake.settings.set("state_v1", GOOD);
        fake.fail("get_key_value_command", "Database error: database is locked", "DATABASE_ERROR");
      },
      "read-failed",
      [],
      GOOD,
    ],
    [
      "a truncated state",
      (fake) => fake.settings.set("state_v1", TRUNCATED),
      "unreadable-kept",
      [/^state_v1_backup_\d+$/, /^shortcut_preferences_v1$/, /^state_v1$/],
      "studio",
    ],
    [
      "unreadable shortcut preferences",
      (fake) => {
        fake.settings.set("state_v1", GOOD);
        fake.settings.set("shortcut_preferences_v1", "Command+Shift+R");
      },
      "unreadable-kept",
      [/^shortcut_preferences_v1_backup_\d+$/, /^shortcut_preferences_v1$/, /^state_v1$/],
      "voice",
    ],
    [
      "a truncated state whose backup cannot be written",
      (fake) => {
        fake.settings.set("state_v1", TRUNCATED);
        fake.on("set_key_value_command", () => {
          throw new CommandFailure(serializableError("DATABASE_ERROR", "Database error: disk full"));
        });
      },
      "backup-failed",
      [/^state_v1_backup_\d+$/],
      TRUNCATED,
    ],
  ];

  it.each(cases)("%s", async (_name, script, problem, writtenKeys, stateAfter) => {
    const { fake } = installed;
    script(fake);
    const view = render(<Probe />);
    await settle();
    expect(handle.loaded).toBe(true);
    expect(problems.map((p) => p.kind)).toEqual(problem ? [problem] : []);
    await wait(1_000);
    act(() => handle.setState((s) => ({ ...s, autoProcessOnStop: false })));
    view.unmount();
    await settle();
    const keys = writes();
    // The change pending at unmount adds one more pair where writing is allowed.
    const expected = writtenKeys.length >= 2 ? [...writtenKeys, /^shortcut_preferences_v1$/, /^state_v1$/] : writtenKeys;
    expect(keys).toHaveLength(expected.length);
    keys.forEach((key, i) => expect(key).toMatch(expected[i]));
    const stored = fake.settings.get("state_v1") ?? null;
    if (stateAfter === GOOD || stateAfter === TRUNCATED) expect(stored).toBe(stateAfter);
    else expect(JSON.parse(stored!).activeView).toBe(stateAfter);
    if (problem === "unreadable-kept") {
      const kept = (problems[0] as { backupKeys: string[] }).backupKeys;
      expect(kept).toHaveLength(1);
      expect(kept[0]).toMatch(writtenKeys[0]);
    }
  });

  it("loads and starts writing once a retried read succeeds", async () => {
    const { fake } = installed;
    fake.settings.set("state_v1", GOOD);
    let locked = true;
    fake.on("get_key_value_command", (args) => {
      if (locked) throw new CommandFailure(serializableError("DATABASE_ERROR", "Database error: database is locked"));
      return fake.readSetting(args);
    });
    const view = render(<Probe />);
    await settle();
    expect(handle.persisting).toBe(false);
    locked = false;
    act(() => (problems[0] as { retry: () => void }).retry());
    await settle();
    expect(handle.persisting).toBe(true);
    expect(handle.state.activeView).toBe("voice");
    await wait(220);
    expect(writes()).toEqual(["shortcut_preferences_v1", "state_v1"]);
    expect(JSON.parse(fake.settings.get("state_v1")!).recordings).toEqual([{ path: "/r/1.webm" }]);
    view.unmount();
  });

  it("writes a change made right before the page closes, and an older format's state reads as before", async () => {
    const { fake } = installed;
    // A state of an earlier format: no voice group, no shortcut member.
    const older = JSON.stringify({ version: 2, recordings: [{ path: "/r/old.webm", attempts: [] }], selectedPath: "/r/old.webm", preferences: { frameRate: 7.25 }, activeView: "settings" });
    fake.settings.set("state_v1", older);
    fake.settings.set("shortcut_preferences_v1", '{"voiceShortcut":"Alt+D"}');
    const view = render(<Probe />);
    await settle();
    expect(handle.state.activeView).toBe("settings");
    expect(handle.state.preferences.frameRate).toBe(7.3);
    expect(handle.state.recordings).toEqual([{ path: "/r/old.webm", attempts: [] }]);
    expect(handle.state.shortcutPreferences.voiceShortcut).toBe("Alt+D");
    expect(handle.state.voiceItems).toEqual([]);
    expect(fake.settings.get("state_v1")).toBe(older);  // nothing written before the first quiet period

    act(() => handle.setState((s) => ({ ...s, activeView: "voice" })));
    window.dispatchEvent(new Event("pagehide"));
    await settle();
    expect(JSON.parse(fake.settings.get("state_v1")!)).toMatchObject({ version: 4, activeView: "voice", recordings: [{ path: "/r/old.webm" }] });
    view.unmount();
  });
});

describe("a long history comes in parts", () => {
  let installed: InstalledFake;
  let handle: StoredStateHandle;
  let problems: StoredStateProblem[];
  function Probe() {
    handle = useStoredState({ onProblem: (problem) => problems.push(problem) });
    return null;
  }

  const voiceItem = (i: number) => ({ id: `v-${i}`, createdAt: 1_000 + i, durationMs: 1_200, text: `transcript ${i}`, languageCode: "en", pasted: false });
  const recording = (i: number) => ({ path: `/r/${i}.webm`, durationMs: 4_000, frameRate: 5, fileSizeBytes: 10 + i, createdAt: 2_000 + i, attempts: [] });
  // As the page writes it, so the program serves it in parts: 260 transcripts, 130 recordings.
  const stored = encodeStoredState({
    ...defaultStoredState("Linux"),
    activeView: "voice",
    voiceItems: Array.from({ length: 260 }, (_, i) => voiceItem(i)),
    selectedVoiceId: "v-200",
    recordings: Array.from({ length: 130 }, (_, i) => recording(i)),
    selectedPath: "/r/0.webm",
  }).state;
  const whole = () => decodeStoredState(stored, null, "Linux");

  let releasePieces: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = new FakeNative();
    fake.stateInParts = true;
    fake.settings.set("state_v1", stored);
    const gate = new Promise<void>((resolve) => (releasePieces = resolve));
    fake.on("get_state_items_command", async (_args, context) => {
      await gate;
      return fake.readStateItems(JSON.parse(new TextDecoder().decode(context.raw!.body)) as Record<string, unknown>);
    });
    installed = installFakeNative(fake);
    problems = [];
  });
  afterEach(() => {
    installed.uninstall();
    vi.useRealTimers();
  });

  const stateWrites = () => installed.fake.callsOf("set_key_value_command").filter((c) => (c.args as { key: string }).key === "state_v1");
  async function wait(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
    await settle();
  }
  async function loadHead() {
    const view = render(<Probe />);
    await settle();
    expect(handle.loaded).toBe(true);
    expect(handle.state.voiceItems).toHaveLength(HEAD_WINDOW);
    return view;
  }
  async function loadRest() {
    releasePieces();
    await settle(40);
  }

  it("shows the first items with the lists' whole counts, writes nothing until the rest is in, then stores what it read", async () => {
    const view = await loadHead();
    expect(handle.state.recordings).toHaveLength(HEAD_WINDOW);
    expect(handle.unloaded).toEqual({ recordings: 30, voiceItems: 160 });
    expect(handle.state.selectedVoiceId).toBe("v-200");  // not among the first items, kept
    await wait(1_000);
    expect(stateWrites()).toHaveLength(0);

    await loadRest();
    expect(handle.unloaded).toEqual({ recordings: 0, voiceItems: 0 });
    expect(handle.state).toEqual(whole());
    await wait(220);
    expect(stateWrites()).toHaveLength(1);
    expect(installed.fake.settings.get("state_v1")).toBe(stored);
    // Read in pieces, each answer parsed apart.
    expect(installed.fake.callsOf("get_state_items_command").length).toBeGreaterThanOrEqual(5);
    view.unmount();
  });

  type Change = (s: StoredState) => StoredState;
  const changes: Array<[name: string, change: Change, unloaded: { recordings: number; voiceItems: number }]> = [
    ["a deletion of a first transcript", (s) => ({ ...s, voiceItems: s.voiceItems.filter((item) => item.id !== "v-3") }), { recordings: 30, voiceItems: 160 }],
    ["a dictation landing", (s) => ({ ...s, voiceItems: [{ ...voiceItem(999), id: "v-new" }, ...s.voiceItems], selectedVoiceId: "v-new" }), { recordings: 30, voiceItems: 160 }],
    ["the voice history cleared", (s) => ({ ...s, voiceItems: [], selectedVoiceId: null }), { recordings: 30, voiceItems: 0 }],
    [
      "a finished recording whose path a recording still to come has",
      (s) => ({ ...s, recordings: [{ ...recording(120), createdAt: 9_999 }, ...s.recordings.filter((r) => r.path !== "/r/120.webm")], selectedPath: "/r/120.webm" }),
      { recordings: 30, voiceItems: 160 },
    ],
    ["an edit of a first transcript and the view", (s) => ({ ...s, activeView: "studio", voiceItems: s.voiceItems.map((item) => (item.id === "v-0" ? { ...item, text: "edited" } : item)) }), { recordings: 30, voiceItems: 160 }],
  ];

  // What the change makes of the whole history: what the page must hold and store in the end.
  const expected = (change: Change) => change(whole());

  it.each(changes)("%s while the rest loads means what it means on the whole history", async (_name, change, unloaded) => {
    const view = await loadHead();
    act(() => handle.setState(change));
    expect(handle.unloaded).toEqual(unloaded);
    await wait(1_000);
    expect(stateWrites()).toHaveLength(0);
    await loadRest();
    expect(handle.state).toEqual(expected(change));
    await wait(220);
    expect(installed.fake.settings.get("state_v1")).toBe(encodeStoredState(expected(change)).state);
    view.unmount();
  });

  // A recording that comes to replace one still to come cannot (its path is new): not at a close.
  const atClose = changes.filter(([name]) => !name.includes("still to come"));
  const closes: Array<[when: string, beforeClose: () => Promise<void>]> = [
    ["before the rest is in", async () => {}],
    [
      "as the rest comes in, before it is drawn",
      async () => {
        releasePieces();
        // The pieces are read and the whole state taken in microtasks; React draws it in a later task.
        for (let i = 0; i < 200; i += 1) await Promise.resolve();
        expect(handle.unloaded).not.toEqual({ recordings: 0, voiceItems: 0 });  // not drawn yet
      },
    ],
  ];
  describe.each(closes)("then the page closes %s", (_when, beforeClose) => {
    it.each(atClose)("%s: stored whole", async (_name, change) => {
      const view = await loadHead();
      act(() => handle.setState(change));
      await beforeClose();
      window.dispatchEvent(new Event("pagehide"));
      await settle();
      expect(stateWrites()).toHaveLength(1);
      expect(installed.fake.settings.get("state_v1")).toBe(encodeStoredState(expected(change)).state);
      view.unmount();
    });
  });

  it("a change, then the shell goes away before the rest is in: stored whole", async () => {
    const view = await loadHead();
    const change = changes[0]![1];
    act(() => handle.setState(change));
    view.unmount();
    await settle();
    expect(installed.fake.settings.get("state_v1")).toBe(encodeStoredState(expected(change)).state);
  });

  it("a close before the rest is in, with nothing changed, writes nothing", async () => {
    const view = await loadHead();
    window.dispatchEvent(new Event("pagehide"));
    view.unmount();
    await settle();
    expect(stateWrites()).toHaveLength(0);
    expect(installed.fake.settings.get("state_v1")).toBe(stored);
  });

  it("a piece that cannot be read stops every write; a retry reads the history whole and keeps the change made meanwhile", async () => {
    const { fake } = installed;
    let broken = true;
    fake.on("get_state_items_command", (_args, context) => {
      if (broken) throw new CommandFailure(serializableError("VALIDATION_ERROR", "Validation error: The stored state is not the base of this read"));
      return fake.readStateItems(JSON.parse(new TextDecoder().decode(context.raw!.body)) as Record<string, unknown>);
    });
    const view = await loadHead();
    const change = changes[0]![1];
    act(() => handle.setState(change));
    await settle(20);
    expect(problems.map((p) => p.kind)).toEqual(["read-failed"]);
    expect(handle.persisting).toBe(false);
    await wait(1_000);
    expect(stateWrites()).toHaveLength(0);
    broken = false;
    act(() => (problems[0] as { retry: () => void }).retry());
    await settle(40);
    expect(handle.state).toEqual(expected(change));
    await wait(220);
    expect(installed.fake.settings.get("state_v1")).toBe(encodeStoredState(expected(change)).state);
    view.unmount();
  });

  it("a stored text the program does not serve in parts (an older version's, with white space) is read whole as before", async () => {
    const { fake } = installed;
    const older = '{"version": 2, "recordings": [{"path": "/r/old.webm", "attempts": []}], "preferences": {"frameRate": 7.25}, "activeView": "settings"}';
    fake.settings.set("state_v1", older);
    const view = render(<Probe />);
    await settle();
    expect(fake.callsOf("get_state_head_command")).toHaveLength(1);
    expect(handle.state.recordings).toEqual([{ path: "/r/old.webm", attempts: [] }]);
    expect(handle.state.preferences.frameRate).toBe(7.3);
    expect(handle.state.activeView).toBe("settings");
    expect(handle.unloaded).toEqual({ recordings: 0, voiceItems: 0 });
    view.unmount();
  });
});
