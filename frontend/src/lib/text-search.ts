// Studio's search of the recordings as the user types it. A keystroke costs one substring test
// per field of the entries it can still match: each entry's fields are put in lower case once
// (entries are replaced, never changed in place, so a changed entry is read again), and a search
// that extends the previous one over the same list looks only among the previous matches.
import { basenameFromPath } from "@/lib/format";
import type { RecordingEntry } from "@/state/stored-state";

const loweredFields = new WeakMap<RecordingEntry, readonly string[]>();

function fieldsOf(recording: RecordingEntry): readonly string[] {
  let fields = loweredFields.get(recording);
  if (fields === undefined) {
    fields = [basenameFromPath(recording.path).toLowerCase(), (recording.goal ?? "").toLowerCase(), recording.path.toLowerCase()];
    loweredFields.set(recording, fields);
  }
  return fields;
}

let previous: { recordings: readonly RecordingEntry[]; needle: string; found: readonly RecordingEntry[] } | null = null;

/**
 * The recordings whose file name, goal or path contains the search text (trimmed, any case), in
 * the list's order; the list itself for an empty search.
 */
export function searchRecordings(recordings: readonly RecordingEntry[], search: string): readonly RecordingEntry[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return recordings;
  // What holds the longer text holds every part of it: the previous matches are all there is to test.
  const among = previous !== null && previous.recordings === recordings && needle.includes(previous.needle) ? previous.found : recordings;
  const found = among.filter((recording) => fieldsOf(recording).some((field) => field.includes(needle)));
  previous = { recordings, needle, found };
  return found;
}
