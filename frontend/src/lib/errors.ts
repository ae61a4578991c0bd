// Failure texts for the user and the page's error report into the native error log.
import { invoke } from "@/native";

export const UNKNOWN_ERROR_TYPE = "UNKNOWN_ERROR";

export interface ErrorInfo {
  message: string;
  type: string;
  metadata?: Record<string, unknown>;
}

const UNKNOWN_ERROR_TEXT = "An unknown error occurred";
const JSON_MESSAGE_DEPTH = 3;

const REWRITES: ReadonlyArray<{ needles: readonly string[]; text: string }> = [
  {
    needles: [
      "is too long",
      "maximum context length",
      "prompt is too large",
      "context window exceeded",
      "token limit exceeded",
      "too many tokens",
      "context length exceeded",
      "maximum tokens exceeded",
      "input too long",
    ],
    text:
      "The prompt is too long for the selected model. Please reduce the number of selected files, " +
      "shorten the task description, or choose a model with a larger context window.",
  },
  {
    needles: ["device binding validation failed", "device id mismatch"],
    text: "Security check failed for this device. Please sign in again to continue.",
  },
  {
    needles: ["checkout session expired", "session expired", "checkout expired"],
    text: "Checkout session expired. Please start the checkout process again.",
  },
  {
    needles: ["payment cancelled", "checkout cancelled", "payment canceled", "checkout canceled"],
    text: "Payment was cancelled. You can retry the payment anytime from your account.",
  },
  {
    needles: ["checkout session", "stripe checkout"],
    text:
      "There was an error with the checkout process. Please try again or contact support if the " +
      "issue persists.",
  },
];

function parseJsonObject(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

function isJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

/** A failure text: a JSON object's `message` (nested up to three levels), else the text. */
function messageOfText(text: string, level: number): string {
  const object = level <= JSON_MESSAGE_DEPTH ? parseJsonObject(text) : undefined;
  if (object) {
    return typeof object.message === "string" ? messageOfText(object.message, level + 1) : text;
  }
  if (!isJson(text) && text.includes("FOREIGN KEY constraint failed")) {
    return "Database constraint error occurred";
  }
  return text;
}

function rawMessage(error: unknown): string {
  if (error === null || error === undefined) return UNKNOWN_ERROR_TEXT;
  if (error instanceof Error) {
    if (error.message.trim() !== "") return error.message;
    return error.name !== "" ? error.name : "An error occurred.";
  }
  if (typeof error === "string") return messageOfText(error, 1);
  if (typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    const message = (error as { message: string }).message;
    if (message.trim() !== "") return message;
    try {
      const json = JSON.stringify(error);
      return json === undefined || json === "{}" ? "An object error occurred" : json;
    } catch {
      return "An object error occurred";
    }
  }
  return UNKNOWN_ERROR_TEXT;
}

/** The display text of any failure. */
export function getErrorMessage(error: unknown): string {
  const message = rawMessage(error);
  const lower = message.toLowerCase();
  for (const rewrite of REWRITES) {
    if (rewrite.needles.some((needle) => lower.includes(needle))) return rewrite.text;
  }
  return message === "" ? UNKNOWN_ERROR_TEXT : message;
}

export function extractErrorInfo(error: unknown): ErrorInfo {
  return { message: getErrorMessage(error), type: UNKNOWN_ERROR_TYPE };
}

/** The user message for a failure about the given subject ("server selection", ...). */
export function createUserFriendlyErrorMessage(info: ErrorInfo, _subject?: string): string {
  return info.message !== "" ? info.message : "An unexpected error occurred. Please try again.";
}

function stackOf(error: unknown): string | undefined {
  const stack = typeof error === "object" && error !== null ? (error as { stack?: unknown }).stack : undefined;
  return typeof stack === "string" && stack !== "" ? stack : undefined;
}

/**
 * Reports a failure: one console line and one `log_client_error` command. Never fails; the
 * returned promise settles once the command has been sent, not when it is answered.
 */
export async function logError(
  error: unknown,
  context?: string,
  extra?: Record<string, unknown>,
): Promise<void> {
  try {
    const info = extractErrorInfo(error);
    const metadata: Record<string, unknown> = { ...extra, errorType: info.type, ...info.metadata };
    console.error("[ERROR]", {
      timestamp: new Date().toISOString(),
      context,
      message: info.message,
      type: info.type,
      metadata,
    });
    let metadataText: string | undefined;
    try {
      metadataText = JSON.stringify(metadata);
    } catch {
      metadataText = undefined;
    }
    const args: Record<string, unknown> = {
      level: "ERROR",
      errorType: info.type || UNKNOWN_ERROR_TYPE,
      message: info.message,
    };
    if (context) args.context = context;
    const stack = stackOf(error);
    if (stack) args.stack = stack;
    if (metadataText !== undefined) args.metadata = metadataText;
    invoke("log_client_error", args).catch(() => {});
  } catch {
    // The report must never fail its caller.
  }
}
