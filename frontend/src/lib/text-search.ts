// Studio's search of the recordings as the user types it. A keystroke costs one short test per
// entry it can still match: the list's goals and paths (a path holds the file name) are put in
// lower case once, as one text with each entry's goal and path in the list's order (entries are
// replaced, never changed in place, so a changed entry makes a new list, which is read again);
// a search that extends the previous one over the same list looks only among the previous
// matches, from where the previous text was found in each. The one text keeps what a keystroke
// reads in one place, instead of in a string of its own for each entry. A keystroke that leaves
// the matches as they were answers the same array, so the list that shows them has nothing to
// redo. Once the search is empty again, the text is let go.
import type { RecordingEntry } from "@/state/stored-state";

// Between the fields of an entry and after each entry in the list's text: a search without it
// matches within one field only.
const SEPARATOR = "\n";

// The fields searched. The file name is the end of the path, so a text within it is within the path.
function fieldsOf(recording: RecordingEntry): string[] {
  return [recording.goal ?? "", recording.path];
}

/**
 * The list's text: each entry's goal, SEPARATOR, path and SEPARATOR, in lower case, in the list's
 * order; entry i's part begins at `starts[i]` (`starts[length]` is the text's end).
 */
interface ListText {
  recordings: readonly RecordingEntry[];
  text: string;
  starts: Int32Array;
}
let listText: ListText | null = null;

function textOf(recordings: readonly RecordingEntry[]): ListText {
  if (listText?.recordings === recordings) return listText;
  const pieces: string[] = [];
  for (const recording of recordings) pieces.push(String(recording.goal ?? ""), SEPARATOR, String(recording.path), SEPARATOR);
  const whole = pieces.join("");
  let text = whole.toLowerCase();
  // Lower case makes a text longer only where it holds "İ" (one character, two in lower case);
  // then each piece is lowered on its own to know where the entries begin.
  if (text.length !== whole.length) {
    for (let p = 0; p < pieces.length; p += 1) pieces[p] = pieces[p]!.toLowerCase();
    text = pieces.join("");
  }
  const starts = new Int32Array(recordings.length + 1);
  let at = 0;
  for (let i = 0; i < recordings.length; i += 1) {
    starts[i] = at;
    at += pieces[4 * i]!.length + pieces[4 * i + 2]!.length + 2;
  }
  starts[recordings.length] = at;
  listText = { recordings, text, starts };
  return listText;
}

/**
 * The first place of `needle` in `text` at or after a place, asked at places that only grow: a
 * place not beyond the last one found answers it again, so the whole text is read at most once
 * for all the entries of a keystroke, however few of them hold the needle further on.
 */
function placesOf(text: string, needle: string): (from: number) => number {
  let askedFrom = -1;
  let found = -1;
  return (from) => {
    if (askedFrom < 0 || from < askedFrom || (found >= 0 && from > found)) {
      askedFrom = from;
      found = text.indexOf(needle, from);
    }
    return found;
  };
}

// The last search: its matches, their places in the list and where its text first stands (in the
// list's text) in each match. The places are kept in two pairs of buffers used in turn, one for
// the last search and one for the next: a keystroke allocates nothing of the list's size but a
// list of changed matches.
interface LastSearch {
  recordings: readonly RecordingEntry[];
  needle: string;
  found: readonly RecordingEntry[];
  matches: number;
  at: Int32Array;
  from: Int32Array;
}
let previous: LastSearch | null = null;
let spare: { at: Int32Array; from: Int32Array } | null = null;

// Buffers for the next search's places, of at least `count` entries: not those of the last
// search, which it reads; those become the spare ones for the search after it.
function nextBuffers(count: number): { at: Int32Array; from: Int32Array } {
  const free = spare !== null && spare.at.length >= count ? spare : { at: new Int32Array(count), from: new Int32Array(count) };
  spare = previous === null ? null : { at: previous.at, from: previous.from };
  return free;
}

/**
 * The recordings whose file name, goal or path contains the search text (trimmed, any case), in
 * the list's order; the list itself for an empty search.
 */
export function searchRecordings(recordings: readonly RecordingEntry[], search: string): readonly RecordingEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") {
    if (listText !== null) {
      listText = null;
      previous = null;
      spare = null;
    }
    return recordings;
  }
  if (needle.includes(SEPARATOR)) {
    previous = null;
    return recordings.filter((recording) => fieldsOf(recording).some((field) => field.toLowerCase().includes(needle)));
  }
  const { text, starts } = textOf(recordings);
  const next = placesOf(text, needle);
  // What holds the longer text holds every part of it: the previous matches are all there is to
  // test. Typed on at the end, the longer text stands where the previous one did when the text
  // goes on there with what was typed, else only further on.
  const last = previous !== null && previous.recordings === recordings && needle.includes(previous.needle) ? previous : null;
  const typedOn = last !== null && needle.startsWith(last.needle) ? last.needle.length : -1;
  const count = last === null ? recordings.length : last.matches;
  const { at, from } = nextBuffers(count);
  let matches = 0;
  if (last === null) {
    // Each entry's first place of the text, entry after entry.
    for (let i = 0, where = next(0); where >= 0 && i < recordings.length; where = next(starts[i]!)) {
      while (starts[i + 1]! <= where) i += 1;
      at[matches] = i;
      from[matches] = where;
      matches += 1;
      i += 1;
    }
  } else {
    const lastAt = last.at;
    const lastFrom = last.from;
    const length = needle.length;
    for (let k = 0; k < count; k++) {
      const i = lastAt[k]!;
      let where = lastFrom[k]!;
      if (typedOn >= 0) {
        for (let c = typedOn; c < length; c++) {
          if (text.charCodeAt(where + c) !== needle.charCodeAt(c)) {
            where = next(where + 1);
            break;
          }
        }
      } else {
        where = next(starts[i]!);
      }
      if (where >= 0 && where < starts[i + 1]!) {
        at[matches] = i;
        from[matches] = where;
        matches += 1;
      }
    }
  }
  let found: readonly RecordingEntry[];
  if (matches === count) {
    found = last?.found ?? recordings;
  } else {
    const list: RecordingEntry[] = [];
    for (let k = 0; k < matches; k++) list.push(recordings[at[k]!]!);
    found = list;
  }
  previous = { recordings, needle, found, matches, at, from };
  return found;
}
