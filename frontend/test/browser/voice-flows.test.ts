// The Voice view's transcript history in headless Chromium against the fake native side:
// selection, copy, edit with undo, refinement, delete and clearing.
import { describe, expect, it } from "vitest";
import type { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { advance, held, pauseClock, returningUser, runFrames, scrollList, seededHistory, settleReplies, T0 } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

const ITEMS = [
  { id: "300-c", createdAt: T0 - 90_000, durationMs: 4_000, text: "Newest note", languageCode: "en", pasted: true },
  { id: "200-b", createdAt: T0 - 3 * 3_600_000, durationMs: 65_000, text: "raw words", refinedText: "Refined words.", languageCode: "de", pasted: false },
  { id: "100-a", createdAt: T0 - 86_400_000, durationMs: 1_000, text: "", error: "Transcription failed upstream", languageCode: "en", pasted: false },
];

function voiceState() {
  return {
    version: 4,
    activeView: "voice",
    preferences: {},
    recordings: [],
    selectedPath: null,
    voiceItems: ITEMS,
    selectedVoiceId: null,
    voicePreferences: {
      languageCode: "en",
      vocabularyHints: "",
      transcriptionModel: "google/gemini-3-flash-preview-transcribe",
      refinementModel: "openai/some-retired-model",
      autoPaste: true,
    },
  };
}

describe.runIf(PAGE_BUILD_PRESENT)("voice history", () => {
  const browser = browserSuite();
  let host: BrowserHost;
  let main: PageWatch;

  async function launch(fake: FakeNative) {
    fake.reply("vantrel_set_clipboard_text_command", null);
    host = await browser.launch(fake);
    main = await host.open("main", "index.html", async (page) => {
      await pauseClock(page);
    });
    await main.page.getByRole("heading", { name: "Voice" }).waitFor();
    await settleReplies(main.page);
  }

  const entries = () => main.page.getByTestId("voice-entry");
  const status = () => main.page.getByTestId("dictation-status");
  const storedState = () => JSON.parse(host.fake.settings.get("state_v1")!);

  it("lists the history, selects, copies, edits with undo and redo, and deletes", async () => {
    await launch(returningUser({ state: voiceState() }));
    expect(await main.page.getByTestId("voice-total").textContent()).toBe("3 transcripts");
    expect(await entries().count()).toBe(3);
    const texts = await entries().allTextContents();
    expect(texts[0]).toContain("2m ago • 0:04");
    expect(texts[0]).toContain("Pasted");
    expect(texts[1]).toContain("Refined");
    expect(texts[1]).toContain("Refined words.");
    expect(texts[1]).toContain("3h ago • 1:05");
    expect(texts[2]).toContain("Failed");
    expect(texts[2]).toContain("Transcription failed upstream");
    expect(await main.page.getByText("Shortcut:").locator("..").getByTestId("key-caps").textContent()).toBe("CtrlShiftD");

    // The newest is selected at first; the failed one shows its error and no editor.
    expect(await main.page.getByLabel("Transcript text").inputValue()).toBe("Newest note");
    await entries().nth(2).click();
    await main.page.getByText("Transcription failed upstream", { exact: true }).nth(1).waitFor();
    expect(await main.page.getByLabel("Transcript text").count()).toBe(0);
    await entries().nth(2).hover();
    await entries().nth(2).getByRole("button", { name: "Copy transcript" }).click();
    await expect.poll(() => host.fake.callsOf("vantrel_set_clipboard_text_command").map((c) => c.args)).toEqual([{ text: "" }]);

    // A refined transcript copies and edits its refinement.
    await entries().nth(1).getByRole("button").first().focus();
    await main.page.keyboard.press("Enter");
    const text = main.page.getByLabel("Transcript text");
    expect(await text.inputValue()).toBe("Refined words.");
    expect(await main.page.getByText(/ • DE • 1:05$/).count()).toBe(1);
    await entries().nth(1).getByRole("button", { name: "Copy transcript" }).click();
    await main.page.getByRole("button", { name: "Copy", exact: true }).click();
    await main.page.getByRole("button", { name: "Copied" }).waitFor();
    await advance(main.page, 1_400, 200);
    await main.page.getByRole("button", { name: "Copy", exact: true }).waitFor();
    expect(host.fake.callsOf("vantrel_set_clipboard_text_command").slice(1).map((c) => c.args)).toEqual([
      { text: "Refined words." },
      { text: "Refined words." },
    ]);

    const undo = main.page.getByRole("button", { name: "Undo" });
    const redo = main.page.getByRole("button", { name: "Redo" });
    expect(await undo.isDisabled()).toBe(true);
    await text.fill("Refined words, edited.");
    await text.press("End");
    await text.pressSequentially("!");
    expect(await text.inputValue()).toBe("Refined words, edited.!");
    await text.press("Control+z");
    expect(await text.inputValue()).toBe("Refined words, edited.");
    await undo.click();
    expect(await text.inputValue()).toBe("Refined words.");
    expect(await undo.isDisabled()).toBe(true);
    await redo.click();
    await text.press("Control+Shift+z");
    expect(await text.inputValue()).toBe("Refined words, edited.!");
    await advance(main.page, 220);
    expect(storedState().voiceItems[1]).toMatchObject({ text: "raw words", refinedText: "Refined words, edited.!" });

    // Deleting the selected transcript clears the selection, then the newest is selected again.
    await entries().nth(1).getByRole("button", { name: "Delete transcript" }).click();
    await status().getByText("Voice entry removed.").waitFor();
    expect(await entries().count()).toBe(2);
    expect(await main.page.getByTestId("voice-total").textContent()).toBe("2 transcripts");
    expect(await main.page.getByLabel("Transcript text").inputValue()).toBe("Newest note");
    await advance(main.page, 1_500, 250);
    expect(await status().count()).toBe(0);
    await advance(main.page, 220);
    expect(storedState().voiceItems.map((item: { id: string }) => item.id)).toEqual(["300-c", "100-a"]);
  });

  it("refines with the trimmed instruction and an allowed model, and keeps a blank answer out", async () => {
    const fake = returningUser({ state: voiceState() });
    const answer = held<{ text: string }>();
    fake.on("vantrel_refine_text_command", () => answer.promise);
    await launch(fake);
    const refine = main.page.getByRole("button", { name: "Refine Transcript" });
    await main.page.getByLabel("Refinement instruction").fill("  Make it formal.  ");
    await main.page.getByLabel("Refinement instruction").press("Control+Enter");
    await expect.poll(() => fake.callsOf("vantrel_refine_text_command").map((c) => c.args)).toEqual([
      { text: "Newest note", instruction: "Make it formal.", model: "openai/gpt-5.2-2025-12-11", temperature: 0.2, maxTokens: 512 },
    ]);
    await status().getByText("Refining transcript...").waitFor();
    expect(await refine.isDisabled()).toBe(true);
    await refine.click({ force: true });
    answer.release({ text: "  Dear team, a new note.  " });
    await expect.poll(() => main.page.getByLabel("Transcript text").inputValue()).toBe("Dear team, a new note.");
    expect(await status().count()).toBe(0);
    expect(await entries().first().getByText("Refined").count()).toBe(1);
    expect(fake.callsOf("vantrel_refine_text_command")).toHaveLength(1);

    // The next refinement starts from the refined text; blanks leave it as it was.
    fake.reply("vantrel_refine_text_command", { text: "   " });
    await main.page.getByLabel("Refinement instruction").fill("");
    await refine.click();
    await status().getByText("Refinement returned empty content.").waitFor();
    expect(fake.callsOf("vantrel_refine_text_command")[1].args).toMatchObject({ text: "Dear team, a new note.", instruction: null });
    expect(await main.page.getByLabel("Transcript text").inputValue()).toBe("Dear team, a new note.");

    fake.fail("vantrel_refine_text_command", "Refinement service unavailable");
    await refine.click();
    await status().getByText("Refinement service unavailable").waitFor();
    await advance(main.page, 220);
    expect(JSON.parse(fake.settings.get("state_v1")!).voicePreferences.refinementModel).toBe("openai/gpt-5.2-2025-12-11");
  });

  it.each([800, 1200])("wraps a 300-character word at %i px: no sideways scroll, the delete icon and the editor on screen", async (width) => {
    const word = `https://example.com/${"a1b2c3d4e5".repeat(28)}`;
    expect(word).toHaveLength(300);
    const state = { ...voiceState(), voiceItems: [{ ...ITEMS[0], text: word }, ITEMS[1], { ...ITEMS[2], error: `Upload failed: ${word}` }] };
    await launch(returningUser({ state }));
    await main.page.setViewportSize({ width, height: 800 });
    // Every element that scrolls sideways, the document among them.
    const scrolledSideways = () =>
      main.page.evaluate(() => {
        const scrolled: string[] = [];
        for (const el of [document.documentElement, ...document.querySelectorAll("body *")]) {
          const overflow = getComputedStyle(el).overflowX;
          const scrolls = el === document.documentElement || overflow === "auto" || overflow === "scroll";
          if (scrolls && el.scrollWidth > el.clientWidth) scrolled.push(`${el.tagName} ${el.scrollWidth} > ${el.clientWidth}`);
        }
        return scrolled;
      });
    const onScreen = async (name: string, box: { x: number; width: number } | null) => {
      expect(box, name).not.toBeNull();
      expect(box!.x, name).toBeGreaterThanOrEqual(0);
      expect(box!.x + box!.width, name).toBeLessThanOrEqual(width);
    };

    const editor = main.page.getByLabel("Transcript text");
    expect(await editor.inputValue()).toBe(word);
    expect(await scrolledSideways()).toEqual([]);
    await entries().first().hover();
    await onScreen("delete icon", await entries().first().getByRole("button", { name: "Delete transcript" }).boundingBox());
    await onScreen("editor", await editor.boundingBox());
    await onScreen("instruction", await main.page.getByLabel("Refinement instruction").boundingBox());

    // A failed transcript's error holding the word, in the list and in its card.
    await entries().nth(2).click();
    const error = main.page.getByRole("alert").filter({ hasText: "Upload failed:" });
    await error.waitFor();
    expect(await scrolledSideways()).toEqual([]);
    await onScreen("error", await error.boundingBox());
    await entries().nth(2).hover();
    await onScreen("delete icon", await entries().nth(2).getByRole("button", { name: "Delete transcript" }).boundingBox());
  });

  it("clears the history after confirmation", async () => {
    await launch(returningUser({ state: voiceState() }));
    await main.page.getByRole("button", { name: "Clear voice history" }).click();
    const dialog = main.page.getByRole("dialog", { name: "Clear Voice History" });
    await dialog.getByText("Clear all voice transcripts from Vantrel history?").waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await entries().count()).toBe(3);
    await main.page.getByRole("button", { name: "Clear voice history" }).click();
    await main.page.getByRole("dialog").getByRole("button", { name: "Clear History" }).click();
    await status().getByText("Voice history cleared.").waitFor();
    await main.page.getByText("No transcripts yet. Start dictation to create your first voice note.").waitFor();
    await main.page.getByText("Select a transcript to review, copy, or refine.").waitFor();
    expect(await main.page.getByRole("button", { name: "Clear voice history" }).isDisabled()).toBe(true);
    await advance(main.page, 220);
    expect(JSON.parse(host.fake.settings.get("state_v1")!)).toMatchObject({ voiceItems: [], selectedVoiceId: null });
  });
  describe("a long history", () => {
    const COUNT = 1_200;
    const longState = (selectedVoiceId: string | null = null) => ({ ...voiceState(), voiceItems: seededHistory(COUNT).voiceItems, selectedVoiceId });
    /** The number of the transcript an entry shows ("Note 12: ..." or, refined, "Note 12, refined."). */
    const noteOf = (text: string | null) => Number(/Note (\d+)[:,]/.exec(text ?? "")?.[1] ?? Number.NaN);
    /** The notes of the drawn entries, but the list's Tab stop when it is drawn apart from them. */
    const drawnNotes = async () => {
      const notes = (await entries().allTextContents()).map(noteOf);
      if (notes.length > 2 && notes[1] !== notes[0]! + 1) notes.shift();
      if (notes.length > 2 && notes.at(-2) !== notes.at(-1)! - 1) notes.pop();
      return notes;
    };
    const entryOf = (n: number) => entries().filter({ hasText: new RegExp(`Note ${n}[:,]`) });
    const focusedNote = () =>
      main.page.evaluate(() => document.activeElement?.closest("[data-testid='voice-entry']")?.textContent ?? null).then(noteOf);
    const focusedName = () =>
      main.page.evaluate(() => {
        const active = document.activeElement;
        return active?.getAttribute("aria-label") ?? (active?.hasAttribute("data-entry-control") ? "entry" : (active?.tagName ?? null));
      });
    /** The drawn entries are a short unbroken run of the history, in its order. */
    async function expectWindow() {
      const notes = await drawnNotes();
      expect(notes.length).toBeGreaterThan(0);
      expect(notes.length).toBeLessThan(60);
      expect(notes).toEqual(notes.map((_, i) => notes[0]! + i));
    }

    it("counts every transcript, draws a window of them, and reaches the last by scrolling", async () => {
      await launch(returningUser({ state: longState() }));
      expect(await main.page.getByTestId("voice-total").textContent()).toBe("1200 transcripts");
      expect(await main.page.getByTestId("voice-count").textContent()).toBe("1200");
      await expectWindow();
      expect((await drawnNotes())[0]).toBe(0);
      expect(await entries().first().getAttribute("aria-current")).toBe("true");
      expect(await main.page.getByLabel("Transcript text").inputValue()).toMatch(/^Note 0, refined\.$/);

      await scrollList(main.page, 50_000);
      await expect.poll(async () => (await drawnNotes())[0]).toBeGreaterThan(100);
      await expectWindow();

      await scrollList(main.page, "end");
      await entryOf(COUNT - 1).waitFor();
      await expectWindow();
      expect(await entryOf(COUNT - 1).textContent()).toContain("20h ago • 0:18");
      await entryOf(COUNT - 1).click();
      await expect.poll(() => main.page.getByLabel("Transcript text").inputValue()).toMatch(/^Note 1199: /);
      expect(await entryOf(COUNT - 1).getAttribute("aria-current")).toBe("true");
      await advance(main.page, 220);
      expect(storedState().selectedVoiceId).toBe("voice-1199");
    });

    it("brings the stored selection into view", async () => {
      await launch(returningUser({ state: longState("voice-900") }));
      const selected = entryOf(900);
      await selected.waitFor();
      await runFrames(main.page);
      expect(await selected.getAttribute("aria-current")).toBe("true");
      const box = await selected.boundingBox();
      const view = await main.page.getByTestId("list-box").boundingBox();
      expect(box!.y).toBeGreaterThanOrEqual(view!.y);
      expect(box!.y + box!.height).toBeLessThanOrEqual(view!.y + view!.height);
      expect(await main.page.getByLabel("Transcript text").inputValue()).toBe("Note 900, refined.");
      await expectWindow();
    });

    it("lets the arrow keys step through entries beyond the drawn ones, both ways, and keeps the focused one drawn", async () => {
      await launch(returningUser({ state: longState() }));
      await entries().first().getByRole("button").first().focus();
      // Past every entry drawn at first, reaching each entry's buttons with the right arrow on the way.
      const steps = 70;
      expect(await entries().count()).toBeLessThan(steps);
      for (let n = 0; n < steps; n += 1) {
        expect([await focusedNote(), await focusedName()]).toEqual([n, "entry"]);
        if (n % 10 === 0) {
          await main.page.keyboard.press("ArrowRight");
          expect(await focusedName()).toBe("Copy transcript");
          await main.page.keyboard.press("ArrowRight");
          expect(await focusedName()).toBe("Delete transcript");
        }
        await main.page.keyboard.press("ArrowDown");
      }
      expect(await focusedNote()).toBe(steps);
      await expectWindow();
      await main.page.keyboard.press("Enter");
      await expect.poll(() => main.page.getByLabel("Transcript text").inputValue()).toMatch(/^Note 70: /);

      await main.page.keyboard.press("ArrowUp");
      expect([await focusedNote(), await focusedName()]).toEqual([steps - 1, "entry"]);
      await main.page.keyboard.press("ArrowRight");
      expect(await focusedName()).toBe("Copy transcript");

      // The focused entry stays drawn while the list is scrolled far away, and the keys go on from it.
      await scrollList(main.page, "end");
      await entryOf(COUNT - 1).waitFor();
      expect([await focusedNote(), await focusedName()]).toEqual([steps - 1, "Copy transcript"]);
      await main.page.keyboard.press("ArrowDown");
      expect([await focusedNote(), await focusedName()]).toEqual([steps, "entry"]);
      await main.page.keyboard.press(" ");
      expect(await entryOf(steps).getAttribute("aria-current")).toBe("true");
    });

    it("shows the relative times of the drawn entries right after each tick, also while dictation records", async () => {
      await launch(returningUser({ state: longState() }));
      const newestTime = async () => (await entries().first().textContent()) ?? "";
      expect(await newestTime()).toContain("just now • 0:04");
      await advance(main.page, 30_000, 30_000);
      expect(await newestTime()).toContain("35s ago • 0:04");

      await host.fake.emitNative("native_dictation_event", { eventType: "started", startedAt: T0 + 30_000, durationMs: null, text: null, message: null });
      await main.page.getByText("Speak now. Stop to start transcription.").waitFor();
      await advance(main.page, 10_000, 250);
      expect(await newestTime()).toContain("45s ago • 0:04");
      expect(await main.page.getByTestId("dictation-button").textContent()).toBe("Stop Dictation (0:10)");
      await expectWindow();

      await scrollList(main.page, "end");
      await entryOf(COUNT - 1).waitFor();
      expect(await entryOf(COUNT - 1).textContent()).toContain("20h ago • 0:18");
    });
  });
});
