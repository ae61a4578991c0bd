// Studio's search of the recordings as the user types it. A keystroke costs one short test per
// entry it can still match: each entry's goal and path (which holds its file name) are put in
// lower case and joined into one text once (entries are replaced, never changed in place, so a
// changed entry is read again), the texts of a list are kept while the list is the same, and a
// search that extends the previous one over the same list looks only among the previous matches,
// from where the previous text was found in each. A keystroke that leaves the matches as they
// were answers the same array, so the list that shows them has nothing to redo. Once the search
// is empty again, its texts are let go.
import type { RecordingEntry } from "@/state/stored-state";

// Between the fields of an entry's text: a search without it can only match within one field.
const SEPARATOR = "\n";

// The fields searched. The file name is the end of the path, so a text within it is within the path.
function fieldsOf(recording: RecordingEntry): string[] {
  return [recording.goal ?? "", recording.path];
}

// Each entry's fields, in lower case, joined by SEPARATOR.
let loweredTexts = new WeakMap<RecordingEntry, string>();

function loweredOf(recording: RecordingEntry): string {
  let text = loweredTexts.get(recording);
  if (text === undefined) {
    text = `${recording.goal ?? ""}${SEPARATOR}${recording.path}`.toLowerCase();
    loweredTexts.set(recording, text);
  }
  return text;
}

// The joined texts of the last list searched, in its order.
let listTexts: { recordings: readonly RecordingEntry[]; texts: readonly string[] } | null = null;

function textsOf(recordings: readonly RecordingEntry[]): readonly string[] {
  if (listTexts?.recordings !== recordings) listTexts = { recordings, texts: recordings.map(loweredOf) };
  return listTexts.texts;
}

// The last search: its matches, their places in the list and where its text first stands in each
// match's text. The places are kept in two pairs of buffers used in turn, one for the last search
// and one for the next: a keystroke allocates nothing of the list's size but a list of changed matches.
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
    if (listTexts !== null) {
      loweredTexts = new WeakMap();
      listTexts = null;
      previous = null;
      spare = null;
    }
    return recordings;
  }
  if (needle.includes(SEPARATOR)) {
    previous = null;
    return recordings.filter((recording) => fieldsOf(recording).some((field) => field.toLowerCase().includes(needle)));
  }
  const texts = textsOf(recordings);
  // What holds the longer text holds every part of it: the previous matches are all there is to
  // test. Typed on at the end, the longer text stands where the previous one did when the text
  // goes on there with what was typed, else only further on.
  const last = previous !== null && previous.recordings === recordings && needle.includes(previous.needle) ? previous : null;
  const typedOn = last !== null && needle.startsWith(last.needle) ? last.needle.length : -1;
  const count = last === null ? recordings.length : last.matches;
  const { at, from } = nextBuffers(count);
  let matches = 0;
  for (let k = 0; k < count; k++) {
    const i = last === null ? k : last.at[k]!;
    const text = texts[i]!;
    let where: number;
    if (typedOn >= 0) {
      where = last!.from[k]!;
      for (let c = typedOn; c < needle.length; c++) {
        if (text.charCodeAt(where + c) !== needle.charCodeAt(c)) {
          where = text.indexOf(needle, where + 1);
          break;
        }
      }
    } else {
      where = text.indexOf(needle);
    }
    if (where >= 0) {
      at[matches] = i;
      from[matches] = where;
      matches += 1;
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
