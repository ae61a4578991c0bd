// The Studio view in the built page against the fake native side: the list, analysis runs and
// refinements, editing with undo and redo, results matched to their attempt, failures.
import { describe, expect, it } from "vitest";
import type { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { held, returningUser, runFrames, scrollList, seededHistory, settleReplies, T0 } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

const A = "/home/ada/.local/share/com.vantrel.desktop/videos/screen-recordings/standup.webm";
const B = "/home/ada/.local/share/com.vantrel.desktop/videos/screen-recordings/demo.webm";

interface Attempt {
  id: string;
  createdAt: number;
  prompt: string;
  status: string;
  result?: unknown;
  error?: string;
  feedback?: string;
}

function studioState(attemptsOfA: Attempt[] = [{ id: "a1", createdAt: T0 - 60_000, prompt: "Summarise the call", status: "done", result: { analysis: "A", model: "m" } }]) {
  return {
    version: 4,
    recordings: [
      { path: A, durationMs: 65_000, frameRate: 5, fileSizeBytes: 1_536, createdAt: T0 - 90_000, goal: "Summarise the Call", attempts: attemptsOfA },
      { path: B, durationMs: 3_725_000, frameRate: 7.6, fileSizeBytes: 0, createdAt: T0 - 3 * 3_600_000, attempts: [] },
    ],
    selectedPath: A,
    autoProcessOnStop: true,
    preferences: { recordAudio: true, frameRate: 5, videoQualityMode: "balanced" },
    activeView: "studio",
  };
}

function storedRecordings(fake: FakeNative): Array<{ path: string; attempts: Attempt[]; goal?: string }> {
  return JSON.parse(fake.settings.get("state_v1") ?? "{}").recordings ?? [];
}

describe.runIf(PAGE_BUILD_PRESENT)("Studio", () => {
  // Local-file URLs of the preview are the program's asset scheme, which the browser lacks.
  const browser = browserSuite({ expectedOutside: assetRequest });
  let host: BrowserHost | undefined;
  let main: PageWatch;

  async function launch(fake: FakeNative) {
    ({ host, main } = await browser.start(fake, { pausedClock: true }));
    await main.page.getByRole("heading", { name: "Selected Recording" }).waitFor();
  }

  /** Lets the stored state's 220 ms write happen. */
  // Runs the clock past the write's delay; what was written is awaited where it is read.
  async function persist() {
    await main.page.clock.runFor(300);
    await settleReplies(main.page);
  }

  const entries = () => main.page.getByTestId("recording-entry");
  const panels = () => main.page.getByTestId("attempt-panel");
  const preview = () => main.page.getByLabel("Recording preview");
  const analyzeCalls = (fake: FakeNative) => fake.callsOf("vantrel_analyze_video_command").map((c) => c.args as Record<string, unknown>);

  it("lists the recordings with their line and badge, filters them and focuses the search with the shortcut", async () => {
    await launch(returningUser({ state: studioState() }));
    // The selected recording's player, with its controls, once the view has been drawn.
    await runFrames(main.page);
    expect(await preview().getAttribute("src")).toContain("standup.webm");
    expect(await preview().evaluate((video) => (video as HTMLVideoElement).controls)).toBe(true);
    expect(await entries().count()).toBe(2);
    expect(await entries().nth(0).textContent()).toContain("standup.webm1:05 • 2m ago • 1.5 KBCompleted");
    expect(await entries().nth(1).textContent()).toContain("demo.webm1:02:05 • 3h ago • -Not analyzed");
    expect(await entries().nth(0).getAttribute("data-selected")).toBe("true");
    const search = main.page.getByRole("textbox", { name: "Search recordings" });
    expect(await search.getAttribute("placeholder")).toBe("Search recordings... (⌘K)");

    await main.page.keyboard.press("Meta+k");
    expect(await search.evaluate((element) => element === document.activeElement)).toBe(true);
    await search.fill("summarise the");
    expect(await entries().count()).toBe(1);
    expect(await main.page.getByTestId("recordings-shown").textContent()).toBe("1 shown");
    expect(await main.page.getByTestId("recordings-shown").getAttribute("title")).toBe("1 recording(s) shown");
    await search.fill("nothing like it");
    await main.page.getByText("No recordings match your filter.").waitFor();
    await search.fill("");

    await entries().nth(1).getByRole("button").first().focus();
    await main.page.keyboard.press("Enter");
    await main.page.getByText("No runs yet for this recording.").waitFor();
    expect(await entries().nth(1).getAttribute("data-selected")).toBe("true");
    await runFrames(main.page);
    expect(await preview().getAttribute("src")).toContain("demo.webm");
  });

  it("refines with an instruction through the five-line prompt and keeps both attempts", async () => {
    const fake = returningUser({ state: studioState() });
    const answer = held<unknown>();
    fake.on("vantrel_analyze_video_command", () => answer.promise);
    await launch(fake);
    await main.page.getByRole("textbox", { name: "Refinement instruction" }).fill("  Shorter please ");
    await main.page.getByRole("button", { name: "Refine Analysis" }).click();
    await expect.poll(() => analyzeCalls(fake)).toEqual([
      {
        videoPath: A,
        prompt: "Summarise the Call\nPrevious output:\nA\nUser feedback for rerun:\nShorter please",
        durationMs: 65_000,
        framerate: 5,
        model: null,
        temperature: null,
        systemPrompt: null,
      },
    ]);
    await main.page.getByRole("button", { name: "Analyzing..." }).waitFor();
    expect(await main.page.getByRole("button", { name: "Analyzing..." }).isDisabled()).toBe(true);
    expect(await panels().count()).toBe(2);
    expect(await panels().nth(0).textContent()).toContain("Running");

    answer.release({ analysis: "Short A", model: "video-model" });
    await main.page.getByRole("button", { name: "Run Analysis" }).waitFor();
    expect(await panels().nth(0).getByRole("textbox", { name: "Analysis result" }).inputValue()).toBe("Short A");
    expect(await main.page.getByTestId("attempts-total").textContent()).toBe("2 total");
    await persist();
    await expect.poll(() => storedRecordings(fake)[0]?.attempts.map((a) => [a.status, a.feedback])).toEqual([
      ["done", "  Shorter please "],
      ["done", undefined],
    ]);
    const [stored] = storedRecordings(fake);
    expect(stored.attempts[0].result).toEqual({ analysis: "Short A", model: "video-model" });
  });

  it("edits an analysis with undo and redo from the buttons and the keys, and stores the text", async () => {
    const fake = returningUser({ state: studioState() });
    await launch(fake);
    const result = main.page.getByRole("textbox", { name: "Analysis result" });
    const undo = main.page.getByRole("button", { name: "Undo" });
    const redo = main.page.getByRole("button", { name: "Redo" });
    expect(await undo.isDisabled()).toBe(true);
    await result.fill("A, edited");
    await result.press("End");
    await result.pressSequentially("!");
    expect(await result.inputValue()).toBe("A, edited!");
    await undo.click();
    expect(await result.inputValue()).toBe("A, edited");
    await result.press("Control+z");
    expect(await result.inputValue()).toBe("A");
    expect(await undo.isDisabled()).toBe(true);
    await redo.click();
    expect(await result.inputValue()).toBe("A, edited");
    await result.press("Control+Shift+z");
    expect(await result.inputValue()).toBe("A, edited!");
    expect(await redo.isDisabled()).toBe(true);
    await result.press("Control+z");
    await result.press("Control+y");
    expect(await result.inputValue()).toBe("A, edited!");
    await persist();
    await expect.poll(() => storedRecordings(fake)[0]?.attempts[0]?.result).toEqual({ analysis: "A, edited!", model: "m" });
  });

  it("lands a result on its own attempt after the user moved to another recording", async () => {
    const fake = returningUser({ state: studioState() });
    const answers = new Map<string, ReturnType<typeof held<unknown>>>();
    fake.on("vantrel_analyze_video_command", (args) => {
      const answer = held<unknown>();
      answers.set(String(args.videoPath), answer);
      return answer.promise;
    });
    await launch(fake);
    await entries().nth(1).click();
    await main.page.getByRole("textbox", { name: "Analysis Goal" }).fill("List the demo's steps");
    await main.page.getByRole("button", { name: "Run Analysis" }).click();
    await expect.poll(() => answers.has(B)).toBe(true);
    expect(analyzeCalls(fake)[0]).toMatchObject({ videoPath: B, prompt: "List the demo's steps", durationMs: 3_725_000, framerate: 8 });

    await entries().nth(0).click();
    await main.page.getByRole("button", { name: "Run Analysis" }).click();
    await expect.poll(() => answers.has(A)).toBe(true);
    answers.get(B)!.release({ analysis: "Steps of the demo" });
    await settleReplies(main.page);
    // A's own run still runs; B's answer went to B.
    await main.page.getByRole("button", { name: "Analyzing..." }).waitFor();
    expect(await entries().nth(1).textContent()).toContain("Completed");
    answers.get(A)!.release({ analysis: "Call summary" });
    await main.page.getByRole("button", { name: "Run Analysis" }).waitFor();
    expect(await panels().nth(0).getByRole("textbox", { name: "Analysis result" }).inputValue()).toBe("Call summary");

    await entries().nth(1).click();
    expect(await panels().count()).toBe(1);
    expect(await panels().nth(0).getByRole("textbox", { name: "Analysis result" }).inputValue()).toBe("Steps of the demo");
  });

  it("keeps a failed run as an error attempt and allows the next run", async () => {
    const fake = returningUser({ state: studioState() });
    fake.fail("vantrel_analyze_video_command", "Video analysis failed: the server is busy");
    await launch(fake);
    await main.page.getByRole("button", { name: "Run Analysis" }).click();
    await main.page.getByTestId("attempt-error").waitFor();
    expect(await main.page.getByTestId("attempt-error").textContent()).toBe("Video analysis failed: the server is busy");
    expect(await panels().nth(0).textContent()).toContain("Failed");
    expect(await panels().nth(1).getByRole("textbox", { name: "Analysis result" }).inputValue()).toBe("A");
    expect(analyzeCalls(fake)[0].prompt).toBe("Summarise the Call\nPrevious output:\nA");
    expect(await main.page.getByRole("button", { name: "Run Analysis" }).isEnabled()).toBe(true);
    expect(await entries().nth(0).textContent()).toContain("Failed");
  });

  it("loads a run that was still running when the page closed as interrupted, and runs again", async () => {
    const fake = returningUser({
      state: studioState([{ id: "r1", createdAt: T0 - 5_000, prompt: "Analyze this recording.", status: "running" }]),
    });
    await launch(fake);
    await main.page.getByTestId("attempt-error").waitFor();
    expect(await main.page.getByTestId("attempt-error").textContent()).toBe("Interrupted");
    expect(await main.page.getByRole("button", { name: "Run Analysis" }).isEnabled()).toBe(true);
    await persist();
    await expect.poll(() => storedRecordings(fake)[0]?.attempts[0]).toMatchObject({ id: "r1", status: "error", error: "Interrupted" });
    await main.page.getByRole("button", { name: "Run Analysis" }).click();
    await expect.poll(() => analyzeCalls(fake).length).toBe(1);
  });

  it("shows a Show in Folder failure and removes and clears recordings", async () => {
    const fake = returningUser({ state: studioState() });
    fake.fail("reveal_file_in_explorer_command", "File system error: no file manager");
    await launch(fake);
    await main.page.getByRole("button", { name: "Show in Folder" }).click();
    await main.page.getByTestId("studio-status").waitFor();
    expect(await main.page.getByTestId("studio-status").textContent()).toBe("File system error: no file manager");
    expect(fake.callsOf("reveal_file_in_explorer_command").map((c) => c.args)).toEqual([{ filePath: A }]);
    await main.page.clock.runFor(2_500);
    await expect.poll(() => main.page.getByTestId("studio-status").count()).toBe(0);

    await entries().nth(0).getByRole("button", { name: "Delete recording" }).click();
    expect(await entries().count()).toBe(1);
    expect(await main.page.getByTestId("studio-status").textContent()).toBe("Recording removed.");

    await main.page.getByRole("button", { name: "Clear all recordings" }).click();
    const dialog = main.page.getByRole("dialog", { name: "Clear Recording History" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(
      "Clear all recordings and run history from Vantrel? This only removes them from the app view and keeps video files on disk.",
    );
    await dialog.getByRole("button", { name: "Clear History" }).click();
    await main.page.getByText("No recordings yet. Start a recording from the top bar or use Cmd+Shift+R.").waitFor();
    expect(await main.page.getByTestId("studio-status").textContent()).toBe("Recording history cleared.");
    expect(await main.page.getByRole("button", { name: "Clear all recordings" }).isDisabled()).toBe(true);
    await persist();
    await expect.poll(() => storedRecordings(fake)).toEqual([]);
  });
  it("keeps a long list within reach: counts, a window drawn, the selection in view, search and scrolling", async () => {
    const { recordings } = seededHistory(1_200);
    const nameOf = (n: number) => `recording-${n}.webm`;
    const entryOf = (n: number) => entries().filter({ has: main.page.getByTitle(recordings[n]!.path, { exact: true }) });
    /** The numbers of the drawn entries, but the list's Tab stop when it is drawn apart from them. */
    const drawn = async () => {
      const numbers = (await entries().allTextContents()).map((text) => Number(/recording-(\d+)\.webm/.exec(text)?.[1]));
      if (numbers.length > 2 && numbers[1] !== numbers[0]! + 1) numbers.shift();
      if (numbers.length > 2 && numbers.at(-2) !== numbers.at(-1)! - 1) numbers.pop();
      return numbers;
    };
    async function expectWindow() {
      const numbers = await drawn();
      expect(numbers.length).toBeGreaterThan(0);
      // The margins around the view hold about 60 entries of the estimated size, a few more
      // where entries were drawn shorter: a window of the 1,200.
      expect(numbers.length).toBeLessThan(80);
      expect(numbers).toEqual(numbers.map((_, i) => numbers[0]! + i));
    }
    await launch(returningUser({ state: { ...studioState(), recordings, selectedPath: recordings[1_100]!.path } }));
    const shownBadge = main.page.getByTestId("recordings-shown");
    expect(await shownBadge.textContent()).toBe("1200 shown");
    await entryOf(1_100).waitFor();
    await runFrames(main.page);
    expect(await entryOf(1_100).getAttribute("data-selected")).toBe("true");
    const box = await entryOf(1_100).boundingBox();
    const view = await main.page.getByTestId("list-box").boundingBox();
    expect(box!.y).toBeGreaterThanOrEqual(view!.y);
    expect(box!.y + box!.height).toBeLessThanOrEqual(view!.y + view!.height);
    await expectWindow();

    // Search reaches an entry however far down, by its name or by its goal.
    const search = main.page.getByRole("textbox", { name: "Search recordings" });
    await search.fill(nameOf(1_150));
    expect(await shownBadge.textContent()).toBe("1 shown");
    expect(await drawn()).toEqual([1_150]);
    await entries().first().click();
    expect(await entries().first().getAttribute("data-selected")).toBe("true");
    await search.fill("FIND THE BUG 1190");
    expect(await drawn()).toEqual([1_190]);
    await search.fill("");
    expect(await shownBadge.textContent()).toBe("1200 shown");
    await expectWindow();

    await scrollList(main.page, 0);
    await entryOf(0).waitFor();
    expect(await entryOf(0).textContent()).toContain("0:30 • just now • 1.9 MBCompleted");
    await scrollList(main.page, "end");
    await entryOf(1_199).waitFor();
    expect(await entryOf(1_199).textContent()).toContain("1:19 • 20h ago • 2.2 MBNot analyzed");
    await expectWindow();
    await entryOf(1_199).getByRole("button").first().focus();
    await main.page.keyboard.press("Enter");
    expect(await entryOf(1_199).getAttribute("data-selected")).toBe("true");
    await persist();
    await expect.poll(() => JSON.parse(host!.fake.settings.get("state_v1")!).selectedPath).toBe(recordings[1_199]!.path);
  });
});
