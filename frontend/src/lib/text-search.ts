// Studio's search of the recordings as the user types it. A keystroke costs one substring test
// per entry it can still match: each entry's fields are put in lower case and joined into one
// text once (entries are replaced, never changed in place, so a changed entry is read again), the
// texts of a list are kept while the list is the same, and a search that extends the previous one
// over the same list looks only among the previous matches. A keystroke that leaves the matches
// as they were answers the same array, so the list that shows them has nothing to redo.
import { basenameFromPath } from "@/lib/format";
import type { RecordingEntry } from "@/state/stored-state";

// Between the fields of an entry's text: a search without it can only match within one field.
const SEPARATOR = "\n";

interface Lowered {
  fields: readonly string[];
  joined: string;
}

const loweredEntries = new WeakMap<RecordingEntry, Lowered>();

function loweredOf(recording: RecordingEntry): Lowered {
  let lowered = loweredEntries.get(recording);
  if (lowered === undefined) {
    const fields = [basenameFromPath(recording.path).toLowerCase(), (recording.goal ?? "").toLowerCase(), recording.path.toLowerCase()];
    lowered = { fields, joined: fields.join(SEPARATOR) };
    loweredEntries.set(recording, lowered);
  }
  return lowered;
}

// The joined texts of the last list searched, in its order.
let listTexts: { recordings: readonly RecordingEntry[]; texts: readonly string[] } | null = null;

function textsOf(recordings: readonly RecordingEntry[]): readonly string[] {
  if (listTexts?.recordings !== recordings) listTexts = { recordings, texts: recordings.map((r) => loweredOf(r).joined) };
  return listTexts.texts;
}

// The last search: its matches and their places in the list.
let previous: { recordings: readonly RecordingEntry[]; needle: string; found: readonly RecordingEntry[]; at: readonly number[] } | null = null;

/**
 * The recordings whose file name, goal or path contains the search text (trimmed, any case), in
 * the list's order; the list itself for an empty search.
 */
export function searchRecordings(recordings: readonly RecordingEntry[], search: string): readonly RecordingEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return recordings;
  if (needle.includes(SEPARATOR)) {
    previous = null;
    return recordings.filter((recording) => loweredOf(recording).fields.some((field) => field.includes(needle)));
  }
  const texts = textsOf(recordings);
  // What holds the longer text holds every part of it: the previous matches are all there is to test.
  const last = previous !== null && previous.recordings === recordings && needle.includes(previous.needle) ? previous : null;
  const among = last?.at;
  const count = among === undefined ? recordings.length : among.length;
  const found: RecordingEntry[] = [];
  const at: number[] = [];
  for (let k = 0; k < count; k++) {
    const i = among === undefined ? k : among[k]!;
    if (texts[i]!.includes(needle)) {
      found.push(recordings[i]!);
      at.push(i);
    }
  }
  const result = found.length < count ? found : (last?.found ?? recordings);
  previous = { recordings, needle, found: result, at };
  return result;
}
