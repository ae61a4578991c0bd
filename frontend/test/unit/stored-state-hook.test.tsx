import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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
