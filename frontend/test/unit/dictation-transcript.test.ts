import { describe, expect, it } from "vitest";
import { cleanTranscript, failureText, newItemId, refinementModelFor } from "@/dictation/transcript";

describe("transcript cleaning", () => {
  it.each([
    ["Sure, here is the transcription: Hello world", "Hello world"],
    ["  sure! here's the transcription:\n  Buy milk.  ", "Buy milk."],
    ["Here is the transcription : Call Ada", "Call Ada"],
    ["Sure here i s the transcription: x", "Sure here i s the transcription: x"],
    ["Heres the transcription: ok", "ok"],
    ["Transcription: Meeting at noon", "Meeting at noon"],
    ["Sure, here is the transcription: Transcription: twice", "twice"],
    ["The transcription: stays", "The transcription: stays"],
    ["   \n\t ", ""],
    ["Plain text", "Plain text"],
  ])("%j becomes %j", (raw, clean) => {
    expect(cleanTranscript(raw)).toBe(clean);
  });

  it("takes a missing text as empty", () => {
    expect(cleanTranscript(null)).toBe("");
    expect(cleanTranscript(undefined)).toBe("");
  });
});

describe("failure texts", () => {
  it.each<[unknown, string]>([
    ["Microphone permission denied", "Microphone permission denied"],
    ["   ", "Fallback."],
    [null, "Fallback."],
    [{ code: "PAYMENT_ERROR", message: "Minimum purchase amount is $1.00", details: null }, "Minimum purchase amount is $1.00"],
    [{ code: "X", message: "", details: null }, "Fallback."],
    [{ error: "quota exceeded" }, "quota exceeded"],
    [{}, "Fallback."],
    [new Error("boom"), "boom"],
    ["[object Object]", "Fallback."],
    [{ code: "X", message: "Checkout session expired", details: null }, "Checkout session expired. Please start the checkout process again."],
  ])("%j shows %j", (failure, text) => {
    expect(failureText(failure, "Fallback.")).toBe(text);
  });
});

describe("refinement models and ids", () => {
  it("maps any stored choice onto an allowed model", () => {
    expect(refinementModelFor(" openai/gpt-5.2-2025-12-11 ")).toBe("openai/gpt-5.2-2025-12-11");
    expect(refinementModelFor("openai/gpt-4o")).toBe("openai/gpt-5.2-2025-12-11");
    expect(refinementModelFor(undefined)).toBe("openai/gpt-5.2-2025-12-11");
  });

  it("writes ids as epoch milliseconds and hexadecimal digits", () => {
    expect(newItemId(1_700_000_000_000, 0.5)).toBe("1700000000000-8");
    expect(newItemId(1, 0.75)).toBe("1-c");
    expect(newItemId()).toMatch(/^\d+-[0-9a-f]+$/);
  });
});
