// Studio's rules for analysis runs and the recordings list, free of React.
import { searchRecordings } from "@/lib/text-search";
import type { AnalysisAttempt, RecordingEntry } from "@/state/stored-state";

export const DEFAULT_ANALYSIS_PROMPT = "Analyze this recording.";
export const INTERRUPTED_TEXT = "Interrupted";

/** "<epoch ms>-<hex digits of a random fraction>". */
export function newAttemptId(now: number = Date.now(), random: number = Math.random()): string {
  return `${now}-${random.toString(16).slice(2)}`;
}

/** The analysis text of an attempt's result, when it has one. */
export function analysisText(attempt: AnalysisAttempt): string | null {
  const result = attempt.result;
  if (typeof result !== "object" || result === null) return null;
  const analysis = (result as { analysis?: unknown }).analysis;
  return typeof analysis === "string" ? analysis : null;
}

/** The newest done attempt's analysis, or the empty text. */
export function previousOutput(attempts: readonly AnalysisAttempt[]): string {
  for (const attempt of attempts) {
    if (attempt.status !== "done") continue;
    const text = analysisText(attempt);
    if (text) return text;
  }
  return "";
}

/** The prompt: the goal (or the default), the previous output and the user's feedback, one per line. */
export function buildAnalysisPrompt(goal: string | undefined, previous: string, instruction: string | undefined): string {
  const lines = [goal?.trim() || DEFAULT_ANALYSIS_PROMPT];
  if (previous !== "") lines.push("Previous output:", previous.trim());
  const feedback = instruction?.trim() ?? "";
  if (feedback !== "") lines.push("User feedback for rerun:", feedback);
  return lines.join("\n");
}

export function isRunning(recording: RecordingEntry): boolean {
  return recording.attempts.some((attempt) => attempt.status === "running");
}

/**
 * Attempts stored as "running" that no run of this page will answer (the page closed while they
 * ran) become failed ones, so the recording can be analysed again. Returns the same array when
 * nothing changes.
 */
export function interruptStaleAttempts(recordings: RecordingEntry[], pending: { has(id: string): boolean }): RecordingEntry[] {
  let changed = false;
  const next = recordings.map((recording) => {
    if (!Array.isArray(recording.attempts) || !recording.attempts.some((a) => a.status === "running" && !pending.has(a.id))) {
      return recording;
    }
    changed = true;
    return {
      ...recording,
      attempts: recording.attempts.map((attempt) =>
        attempt.status === "running" && !pending.has(attempt.id) ? { ...attempt, status: "error" as const, error: INTERRUPTED_TEXT } : attempt,
      ),
    };
  });
  return changed ? next : recordings;
}

/** Applies a change to one attempt of one recording (matched by path and id). */
export function updateAttempt(
  recordings: RecordingEntry[],
  path: string,
  attemptId: string,
  change: (attempt: AnalysisAttempt) => AnalysisAttempt,
): RecordingEntry[] {
  return recordings.map((recording) =>
    recording.path !== path
      ? recording
      : { ...recording, attempts: recording.attempts.map((attempt) => (attempt.id === attemptId ? change(attempt) : attempt)) },
  );
}

/** Recordings whose file name, goal or path contains the search text (trimmed, any case). */
export function filterRecordings(recordings: readonly RecordingEntry[], search: string): RecordingEntry[] {
  return [...searchRecordings(recordings, search)];
}

export type AttemptBadge = "Completed" | "Failed" | "Running" | "Idle" | "Not analyzed";

export function attemptBadge(recording: RecordingEntry): AttemptBadge {
  const newest = recording.attempts[0];
  if (!newest) return "Not analyzed";
  if (newest.status === "done") return "Completed";
  if (newest.status === "error") return "Failed";
  if (newest.status === "running") return "Running";
  return "Idle";
}
