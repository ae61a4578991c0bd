import { invoke } from "@/native";

export type CopyOutcome = { ok: true } | { ok: false; error: unknown };

/**
 * Copies a text through the native clipboard command, else through the web clipboard; fails
 * only when both fail, with the last failure.
 */
export async function copyText(text: string): Promise<CopyOutcome> {
  try {
    await invoke("vantrel_set_clipboard_text_command", { text });
    return { ok: true };
  } catch (nativeFailure) {
    try {
      if (typeof navigator === "undefined" || !navigator.clipboard?.writeText) throw nativeFailure;
      await navigator.clipboard.writeText(text);
      return { ok: true };
    } catch (webFailure) {
      return { ok: false, error: webFailure };
    }
  }
}
