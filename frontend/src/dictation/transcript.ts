// Pure helpers of the dictation: transcript cleaning, ids, the refinement models and the text
// a failure shows.
import { getErrorMessage } from "@/lib/errors";

/** The refinement models the page offers; the first one is the default. */
export const REFINEMENT_MODELS = ["openai/gpt-5.2-2025-12-11"] as const;

/** The allowed refinement model a stored choice stands for: itself when allowed, else the default. */
export function refinementModelFor(value: unknown): string {
  const trimmed = typeof value === "string" ? value.trim() : "";
  return (REFINEMENT_MODELS as readonly string[]).includes(trimmed) ? trimmed : REFINEMENT_MODELS[0];
}

const PREAMBLE = /^\s*(sure[,!\s]*)?(here(?:'| i)?s|here is)\s+the\s+transcription\s*:\s*/i;
const LABEL = /^\s*transcription\s*:\s*/i;

/** A transcript without the model's preamble ("Sure, here is the transcription:") and blanks. */
export function cleanTranscript(text: unknown): string {
  const raw = typeof text === "string" ? text : text == null ? "" : String(text);
  return raw.trim().replace(PREAMBLE, "").replace(LABEL, "").trim();
}

/** An id of the form "<epoch ms>-<hex digits of a random fraction>". */
export function newItemId(now: number = Date.now(), random: number = Math.random()): string {
  const digits = random.toString(16).replace(/^0\./, "").replace(/^0$/, "0");
  return `${now}-${digits}`;
}

/**
 * The text a failure shows: a non-blank text as it is (through the page's error texts), else an
 * error record's or exception's message, else its `error` member; the fallback when none of them
 * says anything.
 */
export function failureText(failure: unknown, fallback: string): string {
  if (failure === null || failure === undefined) return fallback;
  let text = "";
  if (typeof failure === "string") {
    text = failure.trim() === "" ? "" : getErrorMessage(failure);
  } else if (failure instanceof Error) {
    text = failure.message.trim() === "" ? "" : getErrorMessage(failure);
  } else if (typeof failure === "object") {
    const { message, error } = failure as { message?: unknown; error?: unknown };
    if (typeof message === "string" && message.trim() !== "") text = getErrorMessage(message);
    else if (typeof error === "string" && error.trim() !== "") text = getErrorMessage(error);
  }
  return text.trim() === "" || text === "[object Object]" ? fallback : text;
}
