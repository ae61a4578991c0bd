// Outcomes that must reach the shell's stored state although the shell may not be mounted when
// they happen (it is unmounted behind the gate, for instance during a sign-in): the recording
// events and the answers of analysis runs. They wait here, above the gate, and are handed to
// the shell in order once it takes them.

export const RECORDING_FINISHED_EVENT = "recording-finished";
export const RECORDING_FAILED_EVENT = "recording-failed";
export const RECORDING_CANCELLED_EVENT = "recording-cancelled";
export const RECORDING_START_FAILED_EVENT = "recording-start-failed";

export interface RecordingFinished {
  path: string;
  durationMs: number;
  frameRate: number;
  fileSizeBytes: number;
  /** The re-mux found no audio or video stream in the file. */
  noStream?: true;
}

export interface RecordingFailed {
  path: string;
  reason: string;
  message: string;
}

export type ShellOutcome =
  | { kind: "recording-finished"; payload: RecordingFinished }
  | { kind: "recording-failed"; payload: Partial<RecordingFailed> }
  | { kind: "recording-cancelled" }
  | { kind: "recording-start-failed"; payload: { message?: string } }
  | { kind: "analysis-settled"; path: string; attemptId: string; result: { ok: true; value: unknown } | { ok: false; error: string } };

export type OutcomeConsumer = (outcome: ShellOutcome) => void;

export class OutcomeInbox {
  private readonly waiting: ShellOutcome[] = [];
  private consumer: OutcomeConsumer | null = null;
  /** Analysis attempts of this page run whose answer has not been applied yet: id to recording path. */
  readonly pendingAttempts = new Map<string, string>();

  push(outcome: ShellOutcome): void {
    if (this.consumer) this.deliver(this.consumer, outcome);
    else this.waiting.push(outcome);
  }

  /** Hands over what waited, then every new outcome; the returned function stops that. */
  attach(consumer: OutcomeConsumer): () => void {
    this.consumer = consumer;
    while (this.waiting.length > 0 && this.consumer === consumer) {
      this.deliver(consumer, this.waiting.shift()!);
    }
    return () => {
      if (this.consumer === consumer) this.consumer = null;
    };
  }

  get waitingCount(): number {
    return this.waiting.length;
  }

  private deliver(consumer: OutcomeConsumer, outcome: ShellOutcome): void {
    try {
      consumer(outcome);
    } catch (error) {
      console.error("Failed to apply a recording outcome:", error);
    }
    if (outcome.kind === "analysis-settled") this.pendingAttempts.delete(outcome.attemptId);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

/** The outcome an event stands for; null for a payload that cannot be one (a finish without a path). */
export function outcomeOfEvent(event: string, payload: unknown): ShellOutcome | null {
  const p = isRecord(payload) ? payload : {};
  switch (event) {
    case RECORDING_FINISHED_EVENT: {
      const path = text(p.path);
      if (!path) return null;
      return {
        kind: "recording-finished",
        payload: {
          path,
          durationMs: number(p.durationMs),
          frameRate: number(p.frameRate),
          fileSizeBytes: number(p.fileSizeBytes),
          ...(p.noStream === true ? { noStream: true as const } : {}),
        },
      };
    }
    case RECORDING_FAILED_EVENT:
      return { kind: "recording-failed", payload: { path: text(p.path), reason: text(p.reason), message: text(p.message) } };
    case RECORDING_CANCELLED_EVENT:
      return { kind: "recording-cancelled" };
    case RECORDING_START_FAILED_EVENT:
      return { kind: "recording-start-failed", payload: { message: text(p.message) } };
    default:
      return null;
  }
}

export const OUTCOME_EVENTS = [
  RECORDING_FINISHED_EVENT,
  RECORDING_FAILED_EVENT,
  RECORDING_CANCELLED_EVENT,
  RECORDING_START_FAILED_EVENT,
] as const;
