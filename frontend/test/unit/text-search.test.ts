// Studio's search as the user types: each keystroke's matches are those of the whole list,
// whatever the searches before it and however the list changed between them.
import { describe, expect, it } from "vitest";
import { searchRecordings } from "@/lib/text-search";
import type { RecordingEntry } from "@/state/stored-state";

const recording = (path: string, goal?: string): RecordingEntry => ({
  path,
  durationMs: 1_000,
  frameRate: 5,
  fileSizeBytes: 10,
  createdAt: 1,
  attempts: [],
  ...(goal === undefined ? {} : { goal }),
});

const paths = (found: readonly RecordingEntry[]) => found.map((r) => r.path);

describe("searchRecordings", () => {
  const list = [
    recording("/rec/Standup-2026.webm", "Find the BUG"),
    recording("/rec/demo.mp4"),
    recording("/Users/ann/Screen Recordings/notes.mov", "bug triage"),
    recording("/rec/bugfix/"),
    recording("C:\\Videos\\Ärger.mp4", "Übersicht"),
  ];

  it("finds by file name, goal or path as each keystroke of a search is typed and taken back", () => {
    const typed: [string, string[]][] = [
      ["b", ["/rec/Standup-2026.webm", "/Users/ann/Screen Recordings/notes.mov", "/rec/bugfix/", "C:\\Videos\\Ärger.mp4"]],
      ["bu", ["/rec/Standup-2026.webm", "/Users/ann/Screen Recordings/notes.mov", "/rec/bugfix/"]],
      ["bug ", ["/rec/Standup-2026.webm", "/Users/ann/Screen Recordings/notes.mov", "/rec/bugfix/"]],
      ["bug t", ["/Users/ann/Screen Recordings/notes.mov"]],
      ["bug", ["/rec/Standup-2026.webm", "/Users/ann/Screen Recordings/notes.mov", "/rec/bugfix/"]],
      ["bugf", ["/rec/bugfix/"]],
      ["", list.map((r) => r.path)],
      ["  DEMO ", ["/rec/demo.mp4"]],
      ["rec", ["/rec/Standup-2026.webm", "/rec/demo.mp4", "/Users/ann/Screen Recordings/notes.mov", "/rec/bugfix/"]],
      ["recordings/", ["/Users/ann/Screen Recordings/notes.mov"]],
      ["ärger", ["C:\\Videos\\Ärger.mp4"]],
      ["ÜBER", ["C:\\Videos\\Ärger.mp4"]],
      ["\\videos\\", ["C:\\Videos\\Ärger.mp4"]],
      // A search never runs from one field into the next (file name, goal, path).
      ["2026.webmfind", []],
      ["2026.webm find", []],
      ["webm\nfind", []],
      ["nothing", []],
      ["nothing more", []],
    ];
    for (const [search, want] of typed) expect(paths(searchRecordings(list, search)), JSON.stringify(search)).toEqual(want);
  });

  it("finds a search typed on wherever it stands, also further on than the text it extends", () => {
    const retro = [
      recording("/rec/retro.webm", "Retro of the retrospective"),
      recording("/rec/retrospective-notes.mov"),
      recording("/rec/intro.webm", "retro"),
    ];
    const typed: [string, string[]][] = [
      ["retro", ["/rec/retro.webm", "/rec/retrospective-notes.mov", "/rec/intro.webm"]],
      // The first "retro" of the first entry is its file name; "retros" stands only in its goal.
      ["retros", ["/rec/retro.webm", "/rec/retrospective-notes.mov"]],
      ["retrospective", ["/rec/retro.webm", "/rec/retrospective-notes.mov"]],
      ["retrospective-", ["/rec/retrospective-notes.mov"]],
      ["retro", ["/rec/retro.webm", "/rec/retrospective-notes.mov", "/rec/intro.webm"]],
      // Several characters at once (a paste).
      ["retrospective-notes", ["/rec/retrospective-notes.mov"]],
      ["o of the", ["/rec/retro.webm"]],
    ];
    for (const [search, want] of typed) expect(paths(searchRecordings(retro, search)), JSON.stringify(search)).toEqual(want);
  });

  it("finds each entry's text in that entry alone: not in the entries after it, nor shifted by a text that lower case lengthens", () => {
    const entries = [
      recording("/rec/intro.webm", "retro"),
      recording("/rec/İstanbul retro.webm", `${"İ".repeat(40)} retro`),
      recording("/rec/retrospective.mov"),
      recording("/rec/plain.webm", "İnterview"),
      recording("/rec/retro-İ.webm"),
    ];
    const typed: [string, string[]][] = [
      ["retro", ["/rec/intro.webm", "/rec/İstanbul retro.webm", "/rec/retrospective.mov", "/rec/retro-İ.webm"]],
      // The first entry holds "retro" but not "retros"; the entries after it do not lend it theirs.
      ["retros", ["/rec/retrospective.mov"]],
      ["retrospective.mov", ["/rec/retrospective.mov"]],
      ["retrospective.movx", []],
      ["retro-", ["/rec/retro-İ.webm"]],
      ["retro-i̇", ["/rec/retro-İ.webm"]],
      ["i̇stanbul retro", ["/rec/İstanbul retro.webm"]],
      ["i̇i̇ retro", ["/rec/İstanbul retro.webm"]],
      [`${"i̇".repeat(40)} retro`, ["/rec/İstanbul retro.webm"]],
      ["i̇nterview", ["/rec/plain.webm"]],
      ["plain.webm", ["/rec/plain.webm"]],
      ["in.webm", ["/rec/plain.webm"]],
      ["o.webm", ["/rec/intro.webm", "/rec/İstanbul retro.webm"]],
    ];
    for (const [search, want] of typed) expect(paths(searchRecordings(entries, search)), JSON.stringify(search)).toEqual(want);
  });

  it("answers each list by its own entries when searches over a short and a long list take turns", () => {
    const long = Array.from({ length: 50 }, (_, i) => recording(`/rec/call-${i}.webm`, i % 2 === 0 ? "Team call" : undefined));
    const want = (i: number[]) => i.map((n) => `/rec/call-${n}.webm`);
    const steps: [readonly RecordingEntry[], string, string[]][] = [
      [long, "call-4", want([4, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49])],
      [list, "demo", ["/rec/demo.mp4"]],
      [long, "call-4", want([4, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49])],
      [long, "call-4.", want([4])],
      [list, "d", ["/rec/Standup-2026.webm", "/rec/demo.mp4", "/Users/ann/Screen Recordings/notes.mov", "C:\\Videos\\Ärger.mp4"]],
      [list, "dem", ["/rec/demo.mp4"]],
      [long, "team", want(Array.from({ length: 25 }, (_, i) => 2 * i))],
      [long, "team call", want(Array.from({ length: 25 }, (_, i) => 2 * i))],
    ];
    for (const [recordings, search, expected] of steps)
      expect(paths(searchRecordings(recordings, search)), JSON.stringify(search)).toEqual(expected);
  });

  it("gives the list itself, in its order, for an empty search", () => {
    expect(searchRecordings(list, "   ")).toBe(list);
  });

  it("reads the list as it is now: a replaced entry, a new entry and a removed one count", () => {
    expect(paths(searchRecordings(list, "triage"))).toEqual(["/Users/ann/Screen Recordings/notes.mov"]);
    // The user gives the demo a goal while the search stands; the list is a new array.
    const edited = list.map((r) => (r.path === "/rec/demo.mp4" ? { ...r, goal: "Triage the crash" } : r));
    expect(paths(searchRecordings(edited, "triage"))).toEqual(["/rec/demo.mp4", "/Users/ann/Screen Recordings/notes.mov"]);
    expect(paths(searchRecordings(edited, "triage t"))).toEqual(["/rec/demo.mp4"]);
    const grown = [recording("/rec/triage-call.webm"), ...edited.filter((r) => r.path !== "/rec/demo.mp4")];
    expect(paths(searchRecordings(grown, "triage t"))).toEqual([]);
    expect(paths(searchRecordings(grown, "triage"))).toEqual(["/rec/triage-call.webm", "/Users/ann/Screen Recordings/notes.mov"]);
    // The first list again, after searches over the others.
    expect(paths(searchRecordings(list, "triage"))).toEqual(["/Users/ann/Screen Recordings/notes.mov"]);
  });
});
