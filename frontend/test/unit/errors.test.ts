import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createUserFriendlyErrorMessage,
  extractErrorInfo,
  getErrorMessage,
  logError,
} from "@/lib/errors";
import { serializableError } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { HANG_GUARD_MS } from "../support/hang-guard";

const PROMPT_TOO_LONG =
  "The prompt is too long for the selected model. Please reduce the number of selected files, shorten the task description, or choose a model with a larger context window.";
const DEVICE = "Security check failed for this device. Please sign in again to continue.";
const EXPIRED = "Checkout session expired. Please start the checkout process again.";
const CANCELLED = "Payment was cancelled. You can retry the payment anytime from your account.";
const CHECKOUT =
  "There was an error with the checkout process. Please try again or contact support if the issue persists.";

function namedError(name: string, message = ""): Error {
  const error = new Error(message);
  error.name = name;
  return error;
}

describe("getErrorMessage by kind of failure", () => {
  const cyclic: Record<string, unknown> = { message: " " };
  cyclic.self = cyclic;

  it.each<[string, unknown, string]>([
    ["null", null, "An unknown error occurred"],
    ["undefined", undefined, "An unknown error occurred"],
    ["exception with a message", new Error("disk full"), "disk full"],
    ["exception without a message shows its name", namedError("AbortError"), "AbortError"],
    ["exception with a blank message shows its name", namedError("TimeoutError", "   "), "TimeoutError"],
    ["exception without message or name", namedError(""), "An error occurred."],
    ["plain text as it is", "Could not determine home directory", "Could not determine home directory"],
    ["JSON object text gives its message", '{"code":"X","message":"from json"}', "from json"],
    [
      "nested JSON message texts, three levels",
      JSON.stringify({ message: JSON.stringify({ message: JSON.stringify({ message: "deep" }) }) }),
      "deep",
    ],
    [
      "a fourth level stays a text",
      JSON.stringify({ message: JSON.stringify({ message: JSON.stringify({ message: '{"message":"x"}' }) }) }),
      '{"message":"x"}',
    ],
    ["JSON object without message stays the text", '{"code":"X"}', '{"code":"X"}'],
    ["JSON that is not an object stays the text", "[1,2]", "[1,2]"],
    ["foreign key text", "FOREIGN KEY constraint failed on insert", "Database constraint error occurred"],
    ["native error record", serializableError("DATABASE_ERROR", "Database error: locked"), "Database error: locked"],
    ["record with a blank message gives its JSON", { code: "X", message: "  " }, '{"code":"X","message":"  "}'],
    ["record that cannot be written", cyclic, "An object error occurred"],
    ["record without a message", { code: "X" }, "An unknown error occurred"],
    ["number", 42, "An unknown error occurred"],
    ["empty JSON message", '{"message":""}', "An unknown error occurred"],
    ["empty text", "", "An unknown error occurred"],
  ])("%s", (_name, failure, expected) => {
    expect(getErrorMessage(failure)).toBe(expected);
  });
});

describe("getErrorMessage rewrites", () => {
  it.each<[unknown, string]>([
    ["This model's maximum context length is 128000 tokens", PROMPT_TOO_LONG],
    [new Error("Input too long for model"), PROMPT_TOO_LONG],
    ["Device ID mismatch", DEVICE],
    [serializableError("BILLING_ERROR", "Billing error: Session Expired"), EXPIRED],
    ['{"message":"Checkout expired"}', EXPIRED],
    ["payment canceled by user", CANCELLED],
    ["Stripe checkout failed", CHECKOUT],
    // The first matching row wins: "checkout session expired" is an expiry, not a checkout error.
    ["checkout session expired", EXPIRED],
    ["Checkout cancelled", CANCELLED],
    ["checkout session cancelled", CHECKOUT],
    ["unrelated failure", "unrelated failure"],
  ])("%j", (failure, expected) => {
    expect(getErrorMessage(failure)).toBe(expected);
  });
});

describe("error info and user messages", () => {
  it("gives every failure the unknown type", () => {
    expect(extractErrorInfo(serializableError("AUTH_ERROR", "Auth error: no"))).toEqual({
      message: "Auth error: no",
      type: "UNKNOWN_ERROR",
    });
  });

  it("uses the message whatever the subject, with a fallback for an empty one", () => {
    const info = extractErrorInfo("boom");
    expect(createUserFriendlyErrorMessage(info, "server selection")).toBe("boom");
    expect(createUserFriendlyErrorMessage({ message: "", type: "UNKNOWN_ERROR" }, "setup status")).toBe(
      "An unexpected error occurred. Please try again.",
    );
  });
});

describe("logError", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    installed = installFakeNative();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => installed.uninstall());

  it("reports through log_client_error with the members that have values", async () => {
    const error = new Error("Regions fetch timeout");
    await logError(error, "AuthFlowManager.checkServerSelection.getRegions", { attempt: 2 });
    await vi.waitFor(() => expect(installed.fake.callsOf("log_client_error")).toHaveLength(1), { timeout: HANG_GUARD_MS });
    const args = installed.fake.callsOf("log_client_error")[0].args as Record<string, unknown>;
    expect(Object.keys(args).sort()).toEqual(["context", "errorType", "level", "message", "metadata", "stack"]);
    expect(args).toMatchObject({
      level: "ERROR",
      errorType: "UNKNOWN_ERROR",
      message: "Regions fetch timeout",
      context: "AuthFlowManager.checkServerSelection.getRegions",
    });
    expect(args.stack).toBe(error.stack);
    expect(args.metadata).toBe('{"attempt":2,"errorType":"UNKNOWN_ERROR"}');
    expect(console.error).toHaveBeenCalledWith(
      "[ERROR]",
      expect.objectContaining({
        context: "AuthFlowManager.checkServerSelection.getRegions",
        message: "Regions fetch timeout",
        type: "UNKNOWN_ERROR",
        timestamp: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/),
      }),
    );
  });

  it("leaves out an empty context and a missing stack", async () => {
    await logError("plain failure", "");
    await vi.waitFor(() => expect(installed.fake.callsOf("log_client_error")).toHaveLength(1), { timeout: HANG_GUARD_MS });
    const args = installed.fake.callsOf("log_client_error")[0].args as Record<string, unknown>;
    expect(args).toEqual({
      level: "ERROR",
      errorType: "UNKNOWN_ERROR",
      message: "plain failure",
      metadata: '{"errorType":"UNKNOWN_ERROR"}',
    });
  });

  it("never fails: not when the command fails, nor without a native side", async () => {
    installed.fake.fail("log_client_error", "SQL error: bad level", "SQL_ERROR");
    await expect(logError("x", "ctx")).resolves.toBeUndefined();
    await vi.waitFor(() => expect(installed.fake.callsOf("log_client_error")).toHaveLength(1), { timeout: HANG_GUARD_MS });
    installed.uninstall();
    await expect(logError("y", "ctx")).resolves.toBeUndefined();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(logError("z", "ctx", cyclic)).resolves.toBeUndefined();
  });
});
