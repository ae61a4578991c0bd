// The write queue of one recording: pieces are appended to the file strictly in the order in
// which they arrived, one append at a time, with a bound on the bytes held in memory.
import { MAX_BYTES_WAITING } from "./recording-config";

export const APPEND_COMMAND = "append_binary_file_raw_command";

/** Reads of a piece slower than this, and appends slower than the second, are logged when debugging. */
export const SLOW_READ_MS = 250;
export const SLOW_APPEND_MS = 1_000;

export type RawInvoke = (cmd: string, body: ArrayBuffer, headers: Record<string, string>) => Promise<unknown>;

/** A piece of recorded data; a Blob in the browser, anything with the same two members in tests. */
export interface Piece {
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface AppendQueueOptions {
  path: string;
  invokeRaw: RawInvoke;
  /** The first failed read or append; the queue drops everything after it. */
  onFailure(message: string): void;
  /** A piece that would take the bytes waiting above the bound; it has been dropped. */
  onBackpressure(bytesWaiting: number, pieceSize: number): void;
  maxBytesWaiting?: number;
  debug?: (...args: unknown[]) => void;
}

const APPEND_FAILED = "Failed to write recording data to disk.";

/** The message of a failure: a text, or the `message` of an error record or exception. */
export function failureMessage(error: unknown): string | null {
  if (typeof error === "string") return error.trim() !== "" ? error : null;
  if (typeof error === "object" && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
  }
  return null;
}

export class AppendQueue {
  bytesWritten = 0;
  bytesWaiting = 0;
  /** Set by the first failed read or append; later pieces never reach the file. */
  failed = false;
  private tail: Promise<void> = Promise.resolve();
  private readonly maxBytesWaiting: number;

  constructor(private readonly options: AppendQueueOptions) {
    this.maxBytesWaiting = options.maxBytesWaiting ?? MAX_BYTES_WAITING;
  }

  /**
   * Takes one piece. The piece's read starts at once and its append is chained behind the
   * previous one before this returns, so whoever waits for `drained()` afterwards also waits
   * for this piece. Returns false when the piece was dropped.
   */
  push(piece: Piece): boolean {
    const size = piece.size;
    if (this.failed) return false;
    if (this.bytesWaiting + size > this.maxBytesWaiting) {
      this.options.onBackpressure(this.bytesWaiting, size);
      return false;
    }
    this.bytesWaiting += size;
    const readStart = performance.now();
    const read = piece.arrayBuffer();
    read.catch(() => {});
    this.tail = this.tail.then(async () => {
      try {
        if (this.failed) {
          this.options.debug?.("Previous append failed; dropping a queued piece so the file keeps no hole.", { size });
          return;
        }
        const bytes = await read;
        const readMs = performance.now() - readStart;
        if (readMs > SLOW_READ_MS) this.options.debug?.("Slow read of a recording piece", { size, readMs });
        const appendStart = performance.now();
        await this.options.invokeRaw(APPEND_COMMAND, bytes, {
          "x-file-path": encodeURIComponent(this.options.path),
          "Content-Type": "application/octet-stream",
        });
        const appendMs = performance.now() - appendStart;
        if (appendMs > SLOW_APPEND_MS) this.options.debug?.("Slow append of a recording piece", { size, appendMs });
        this.bytesWritten += size;
      } catch (error) {
        if (!this.failed) {
          this.failed = true;
          console.error("Failed to append recording data:", error);
          this.options.onFailure(failureMessage(error) ?? APPEND_FAILED);
        }
      } finally {
        this.bytesWaiting -= size;
      }
    });
    return true;
  }

  /** Resolves once every piece taken so far has been appended or dropped; never rejects. */
  async drained(): Promise<void> {
    let seen: Promise<void>;
    do {
      seen = this.tail;
      await seen;
    } while (seen !== this.tail);
  }
}
