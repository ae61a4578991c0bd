// Studio's rules without a page: prompts, the list filter, relative times, undo histories,
// interrupted runs; the HUD's place; the outcome inbox that waits for the shell.
import { describe, expect, it, vi } from "vitest";
import { basenameFromPath, formatRelativeTimeShort } from "@/lib/format";
import { hudPosition } from "@/recording/hud-window";
import { OutcomeInbox, outcomeOfEvent, type ShellOutcome } from "@/recording/outcomes";
import type { AnalysisAttempt, RecordingEntry } from "@/state/stored-state";
import {
  attemptBadge,
  buildAnalysisPrompt,
  filterRecordings,
  interruptStaleAttempts,
  newAttemptId,
  previousOutput,
} from "@/views/studio/analysis";
import { historyOf, pruneHistories, recordEdit, redo, undo, UNDO_LIMIT, type Histories } from "@/views/studio/undo-history";

const attempt = (id: string, status: AnalysisAttempt["status"], analysis?: string): AnalysisAttempt => ({
  id,
  createdAt: 1,
  prompt: "p",
  status,
  ...(analysis === undefined ? {} : { result: { analysis } }),
});

const recording = (path: string, attempts: AnalysisAttempt[] = [], goal?: string): RecordingEntry => ({
  path,
  durationMs: 1_000,
  frameRate: 5,
  fileSizeBytes: 10,
  createdAt: 1,
  attempts,
  ...(goal === undefined ? {} : { goal }),
});

describe("analysis prompts", () => {
  it.each([
    ["a first run without a goal", undefined, [], undefined, "Analyze this recording."],
    ["a blank goal", "   ", [], undefined, "Analyze this recording."],
    ["a goal, trimmed", "  Extract action items ", [], undefined, "Extract action items"],
    [
      "a refinement after a done attempt",
      "Summarise",
      [attempt("2", "error"), attempt("1", "done", " A \n")],
      "  Make it shorter ",
      "Summarise\nPrevious output:\nA\nUser feedback for rerun:\nMake it shorter",
    ],
    ["Run Analysis after a done attempt", undefined, [attempt("1", "done", "A")], undefined, "Analyze this recording.\nPrevious output:\nA"],
    ["an empty instruction", undefined, [attempt("1", "done", "A")], "  ", "Analyze this recording.\nPrevious output:\nA"],
    ["a done attempt without analysis text", undefined, [attempt("1", "done")], "I", "Analyze this recording.\nUser feedback for rerun:\nI"],
  ])("%s", (_name, goal, attempts, instruction, prompt) => {
    expect(buildAnalysisPrompt(goal, previousOutput(attempts), instruction)).toBe(prompt);
  });

  it("names attempts by time and a random fraction", () => {
    expect(newAttemptId(1_700_000_000_000, 0.5)).toBe("1700000000000-8");
    expect(newAttemptId()).toMatch(/^\d{13}-[0-9a-f]+$/);
  });

  it.each([
    [[], "Not analyzed"],
    [[attempt("2", "done"), attempt("1", "error")], "Completed"],
    [[attempt("2", "error"), attempt("1", "done")], "Failed"],
    [[attempt("1", "running")], "Running"],
  ] as const)("the list badge of %j is %s", (attempts, badge) => {
    expect(attemptBadge(recording("/r/a.webm", [...attempts]))).toBe(badge);
  });
});

describe("the recordings filter", () => {
  const list = [
    recording("/videos/screen-recordings/Standup.webm"),
    recording("/videos/screen-recordings/b.mp4", [], "Draft the Quarterly email"),
    recording("C:\\Users\\ada\\videos\\demo.webm"),
  ];
  it.each([
    ["", 3],
    ["   ", 3],
    ["quarterly", 1],
    ["STANDUP", 1],
    [" demo ", 1],
    ["screen-recordings", 2],
    ["nothing", 0],
  ])("%j shows %i", (search, count) => {
    expect(filterRecordings(list, search)).toHaveLength(count);
  });

  it.each([
    ["/a/b/c.webm", "c.webm"],
    ["/a/b/", "b"],
    ["C:\\x\\y.mp4\\\\", "y.mp4"],
    ["plain", "plain"],
  ])("file name of %j is %j", (path, name) => {
    expect(basenameFromPath(path)).toBe(name);
  });
});

describe("relative times", () => {
  const now = 1_000_000_000;
  it.each([
    [now - 14_000, "just now"],
    [now + 10_000, "just now"],
    [now - 20_000, "20s ago"],
    [now - 90_000, "2m ago"],
    [now + 3 * 3_600_000, "3h from now"],
    [now - 36 * 3_600_000, "2d ago"],
  ])("%i shows %j", (time, text) => {
    expect(formatRelativeTimeShort(now, time)).toBe(text);
  });
});

describe("undo histories", () => {
  it("keeps the newest 100 of 101 edits and walks back and forth", () => {
    let histories: Histories = new Map();
    let text = "v0";
    for (let i = 1; i <= 101; i += 1) {
      histories = recordEdit(histories, "k", text, `v${i}`);
      text = `v${i}`;
    }
    expect(historyOf(histories, "k").past).toHaveLength(UNDO_LIMIT);
    expect(historyOf(histories, "k").past[0]).toBe("v1");

    const back = undo(histories, "k", text)!;
    expect(back.text).toBe("v100");
    const again = undo(back.histories, "k", back.text)!;
    expect(again.text).toBe("v99");
    const forth = redo(again.histories, "k", again.text)!;
    expect(forth.text).toBe("v100");
    // A new edit after an undo drops what could be redone.
    const edited = recordEdit(forth.histories, "k", forth.text, "new");
    expect(redo(edited, "k", "new")).toBeNull();
    expect(recordEdit(edited, "k", "same", "same")).toBe(edited);
    expect(undo(new Map(), "k", "x")).toBeNull();
  });

  it("drops the histories of attempts that are gone", () => {
    const histories = recordEdit(recordEdit(new Map(), "a", "1", "2"), "b", "1", "2");
    expect([...pruneHistories(histories, new Set(["a"])).keys()]).toEqual(["a"]);
    expect(pruneHistories(histories, new Set(["a", "b"]))).toBe(histories);
  });
});

describe("runs interrupted by the page's end", () => {
  it("turns stored running attempts into errors unless this page still waits for them", () => {
    const list = [recording("/r/a", [attempt("3", "running"), attempt("2", "running"), attempt("1", "done", "A")]), recording("/r/b")];
    const next = interruptStaleAttempts(list, new Set(["2"]));
    expect(next[0].attempts.map((a) => [a.id, a.status, a.error])).toEqual([
      ["3", "error", "Interrupted"],
      ["2", "running", undefined],
      ["1", "done", undefined],
    ]);
    expect(next[1]).toBe(list[1]);
    expect(interruptStaleAttempts(next, new Set(["2"]))).toBe(next);
  });
});

describe("the HUD's place", () => {
  const monitor = (scaleFactor: number, x: number, y: number, width: number, height: number) => ({
    name: "m",
    scaleFactor,
    position: { x: 0, y: 0 },
    size: { width, height },
    workArea: { position: { x, y }, size: { width, height } },
  });
  it.each([
    ["scale 2, 3024 x 1890 at (0, 50)", monitor(2, 0, 50, 3024, 1890), { x: 1312, y: 914 }],
    ["scale 1, 1920 x 1080", monitor(1, 0, 0, 1920, 1080), { x: 1720, y: 1024 }],
    ["scale 0 counts as 1", monitor(0, 0, 0, 1920, 1080), { x: 1720, y: 1024 }],
    ["a work area smaller than the HUD", monitor(1, 10, 20, 100, 30), { x: 10, y: 20 }],
    ["scale 1.5 with a second monitor's offset", monitor(1.5, 2880, 0, 2560, 1440), { x: 1920 + 1706 - 200, y: 960 - 56 }],
  ])("%s", (_name, value, position) => {
    expect(hudPosition(value)).toEqual(position);
  });
  it("has no place without a monitor", () => {
    expect(hudPosition(null)).toBeNull();
  });
});

describe("the outcome inbox", () => {
  const finished = outcomeOfEvent("recording-finished", { path: "/r/a.webm", durationMs: 4000, frameRate: 5, fileSizeBytes: 9 })!;

  it("holds outcomes until the shell takes them, then hands over each new one", () => {
    const inbox = new OutcomeInbox();
    inbox.push(finished);
    inbox.push(outcomeOfEvent("recording-cancelled", {})!);
    const seen: ShellOutcome[] = [];
    const detach = inbox.attach((o) => seen.push(o));
    expect(seen.map((o) => o.kind)).toEqual(["recording-finished", "recording-cancelled"]);
    inbox.push(outcomeOfEvent("recording-start-failed", { message: "no" })!);
    expect(seen).toHaveLength(3);
    detach();
    inbox.push(finished);
    expect(seen).toHaveLength(3);
    expect(inbox.waitingCount).toBe(1);
  });

  it("forgets an analysis attempt once its answer is applied, even when applying fails", () => {
    const inbox = new OutcomeInbox();
    inbox.pendingAttempts.set("a1", "/r/a.webm");
    vi.spyOn(console, "error").mockImplementation(() => {});
    inbox.attach(() => {
      throw new Error("boom");
    });
    inbox.push({ kind: "analysis-settled", path: "/r/a.webm", attemptId: "a1", result: { ok: true, value: {} } });
    expect(inbox.pendingAttempts.size).toBe(0);
  });

  it.each([
    ["recording-finished", { durationMs: 1 }, null],
    ["recording-failed", null, { kind: "recording-failed", payload: { path: undefined, reason: undefined, message: undefined } }],
    ["something-else", {}, null],
  ])("reads %s %j", (event, payload, outcome) => {
    expect(outcomeOfEvent(event, payload)).toEqual(outcome);
  });
});
