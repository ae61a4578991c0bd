// Studio's and Voice's lists with a year of history (10,000 entries), in headless Chromium against
// the fake native side: one Tab stop for each list, the arrow keys, Home/End and PageUp/PageDown
// reaching the true ends, the picked entry's card in view at every width, and the user's place
// kept when a search is cleared and when a dictation lands.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DRAWN_MARGIN_PX, FIRST_MARGIN_PX } from "@/components/WindowedList";
import type { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { advance, held, returningUser, runFrames, scrollList, seededHistory, settleReplies, STORED_VOICE_PREFERENCES } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { assetRequest, browserSuite } from "./support/suite";

const COUNT = 10_000;

function historyState(view: "studio" | "voice") {
  const { voiceItems, recordings } = seededHistory(COUNT);
  return {
    version: 4,
    activeView: view,
    preferences: {},
    recordings,
    selectedPath: recordings[0]!.path,
    voiceItems,
    selectedVoiceId: voiceItems[0]!.id,
    voicePreferences: STORED_VOICE_PREFERENCES,
  };
}

/** What differs between the two lists. */
const LISTS = [
  {
    view: "voice" as const,
    entry: "voice-entry",
    card: "Transcript",
    before: "Clear voice history",
    after: "Transcript text",
    actions: ["Copy transcript", "Delete transcript"],
  },
  {
    view: "studio" as const,
    entry: "recording-entry",
    card: "Selected Recording",
    before: "Search recordings",
    after: "Analysis Goal",
    actions: ["Delete recording"],
  },
];

interface Focus {
  /** The entry's position (1-based), when the focus is in an entry. */
  position: number | null;
  /** The focused control's name: its label, "entry" for an entry's own control, else its tag. */
  name: string | null;
}

function focusOf(page: Page): Promise<Focus> {
  return page.evaluate(() => {
    const active = document.activeElement as HTMLElement | null;
    const entry = active?.closest("li[aria-posinset]");
    const label = active?.getAttribute("aria-label") ?? (active as HTMLInputElement | null)?.labels?.[0]?.textContent ?? null;
    const own = active?.hasAttribute("data-entry-control") ? "entry" : (active?.tagName ?? null);
    return { position: entry ? Number(entry.getAttribute("aria-posinset")) : null, name: label ?? own };
  });
}

/** Where the focused entry lies in the list's box, and whether the box is at its top or its end. */
function boxState(page: Page) {
  return page.evaluate(() => {
    const box = document.querySelector<HTMLElement>('[data-testid="list-box"]')!;
    const entry = document.activeElement?.closest("li");
    const outer = box.getBoundingClientRect();
    const inner = entry?.getBoundingClientRect();
    return {
      focusedInView: inner ? inner.top >= outer.top - 0.5 && inner.bottom <= outer.bottom + 0.5 : false,
      atTop: box.scrollTop < 1,
      atEnd: box.scrollTop + box.clientHeight >= box.scrollHeight - 1,
      setSize: Number(entry?.getAttribute("aria-setsize") ?? 0),
    };
  });
}

/** Whether `element`'s top and its first `px` pixels (less when it is shorter) lie inside `within`'s box. */
function topInside(page: Page, selector: { element: string; within: string }, px: number) {
  return page.evaluate(
    ({ element, within, px }) => {
      const target = document.querySelector(element)!.getBoundingClientRect();
      const view = document.querySelector(within)!.getBoundingClientRect();
      const shown = Math.min(px, target.height);
      return target.top >= view.top - 0.5 && target.top + shown <= view.bottom + 0.5 && target.top + shown <= window.innerHeight;
    },
    { ...selector, px },
  );
}

describe.runIf(PAGE_BUILD_PRESENT)("history lists", () => {
  const browser = browserSuite({ expectedOutside: assetRequest });
  let host: BrowserHost | undefined;
  let main: PageWatch;

  async function launch(view: "studio" | "voice", width: number, fake: FakeNative = returningUser({ state: historyState(view) })) {
    fake.reply("vantrel_set_clipboard_text_command", null);
    fake.reply("vantrel_try_paste_command", null);
    ({ host, main } = await browser.start(fake, { pausedClock: true, width }));
    await main.page.locator(`[data-view="${view}"] li[aria-posinset]`).first().waitFor();
    await settleReplies(main.page);
  }

  describe.each(LISTS)("$view", ({ view, entry, card, before, after, actions }) => {
    it("is one Tab stop; the arrows, Home/End and PageUp/PageDown move through 10,000 entries to the true ends", async () => {
      await launch(view, 1200);
      const { page } = main;
      const press = async (key: string) => {
        await page.keyboard.press(key);
        await runFrames(page);
      };

      // In and out of the list with one Tab each way, from the control before it to the one after.
      await page.getByLabel(before, { exact: true }).focus();
      await press("Tab");
      expect(await focusOf(page)).toEqual({ position: 1, name: "entry" });
      await press("Tab");
      expect(await focusOf(page)).toEqual({ position: null, name: after });
      await press("Shift+Tab");
      expect(await focusOf(page)).toEqual({ position: 1, name: "entry" });
      await press("Shift+Tab");
      expect((await focusOf(page)).name).toBe(before);
      await press("Tab");

      // The entry's own buttons are beside it, a right arrow away; Tab leaves from them too.
      for (const action of actions) {
        await press("ArrowRight");
        expect(await focusOf(page)).toEqual({ position: 1, name: action });
      }
      await press("ArrowRight");
      expect((await focusOf(page)).name).toBe(actions.at(-1));
      await press("Tab");
      expect((await focusOf(page)).name).toBe(after);
      await press("Shift+Tab");
      expect(await focusOf(page)).toEqual({ position: 1, name: actions.at(-1) });
      for (const _ of actions) await press("ArrowLeft");
      expect(await focusOf(page)).toEqual({ position: 1, name: "entry" });

      await press("ArrowDown");
      await press("ArrowDown");
      expect((await focusOf(page)).position).toBe(3);
      await press("ArrowUp");
      expect((await focusOf(page)).position).toBe(2);

      await press("End");
      expect(await focusOf(page)).toEqual({ position: COUNT, name: "entry" });
      await expect.poll(async () => (await runFrames(page), await boxState(page))).toEqual({ focusedInView: true, atTop: false, atEnd: true, setSize: COUNT });
      await press("ArrowDown");
      expect((await focusOf(page)).position).toBe(COUNT);

      await press("PageUp");
      const pageUp = (await focusOf(page)).position!;
      expect(pageUp).toBeLessThan(COUNT - 1);
      expect(pageUp).toBeGreaterThan(COUNT - 30);
      expect((await boxState(page)).focusedInView).toBe(true);

      await press("Home");
      expect(await focusOf(page)).toEqual({ position: 1, name: "entry" });
      await expect.poll(async () => (await runFrames(page), await boxState(page))).toEqual({ focusedInView: true, atTop: true, atEnd: false, setSize: COUNT });
      await press("PageDown");
      const pageDown = (await focusOf(page)).position!;
      expect(pageDown).toBeGreaterThan(2);
      expect(pageDown).toBeLessThan(30);
      expect((await boxState(page)).focusedInView).toBe(true);

      // Enter selects the focused entry; its card shows it.
      await press("Enter");
      expect(await page.locator(`[data-testid="${entry}"][aria-posinset="${pageDown}"]`).getAttribute("aria-current")).toBe("true");
      await page.getByRole("heading", { name: card, exact: true }).waitFor();
    });

    it.each([640, 800, 1200, 1920])("shows the card of an entry picked far down the list at %i px", async (width) => {
      await launch(view, width);
      const { page } = main;
      await scrollList(page, 600_000);
      await runFrames(page);
      // The entry in the middle of the box.
      const picked = await page.evaluate((testId) => {
        const box = document.querySelector('[data-testid="list-box"]')!.getBoundingClientRect();
        const middle = (box.top + box.bottom) / 2;
        const entry = [...document.querySelectorAll(`[data-testid="${testId}"]`)].find((e) => {
          const r = e.getBoundingClientRect();
          return r.top <= middle && r.bottom >= middle;
        });
        return Number(entry?.getAttribute("aria-posinset"));
      }, entry);
      expect(picked).toBeGreaterThan(COUNT / 2);
      const pickedEntry = page.locator(`[data-testid="${entry}"][aria-posinset="${picked}"]`);
      await pickedEntry.getByRole("button").first().click();
      expect(await pickedEntry.getAttribute("aria-current")).toBe("true");
      await runFrames(page);

      // The card's heading and its first lines are on screen, inside the main area, and so is the picked entry.
      const cardTitle = page.locator(`[data-view="${view}"]`).getByText(card, { exact: true });
      await cardTitle.evaluate((e) => e.setAttribute("data-picked-card", ""));
      expect(await topInside(page, { element: "[data-picked-card]", within: "main" }, 24)).toBe(true);
      await pickedEntry.evaluate((e) => e.setAttribute("data-picked-entry", ""));
      expect(await topInside(page, { element: "[data-picked-entry]", within: "main" }, 20)).toBe(true);
      expect(await topInside(page, { element: "[data-picked-entry]", within: '[data-testid="list-box"]' }, 20)).toBe(true);
      if (view === "voice") expect(await page.getByLabel("Transcript text").inputValue()).toMatch(new RegExp(`^Note ${picked - 1}[:,]`));
      else expect(await page.getByLabel("Recording preview").getAttribute("src")).toContain(`recording-${picked - 1}.webm`);
    });
  });

  it.each(LISTS)("places the $view list once as the view comes: its entries stacked by their drawn heights", async ({ view, entry }) => {
    await launch(view === "voice" ? "studio" : "voice", 1400);
    const { page } = main;
    // Every height given to a list while the view comes.
    await page.evaluate(() => {
      const heights: string[] = [];
      (window as unknown as { listHeights: string[] }).listHeights = heights;
      new MutationObserver((records) => {
        for (const record of records) {
          const target = record.target as HTMLElement;
          if (target.matches('[data-testid="list-box"] > ul')) heights.push(target.style.height);
        }
      }).observe(document.querySelector("main")!, { subtree: true, attributes: true, attributeFilter: ["style"] });
    });
    await page.getByRole("navigation", { name: "Main navigation" }).getByRole("button", { name: view === "voice" ? "Voice" : "Studio" }).click();
    await page.locator(`[data-view="${view}"] [data-testid="${entry}"]`).first().waitFor();
    await runFrames(page);
    const { heights, rows } = await page.evaluate((testId) => {
      const rows = [...document.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)]
        .map((e) => ({ position: Number(e.getAttribute("aria-posinset")), top: e.getBoundingClientRect().top, bottom: e.getBoundingClientRect().bottom }))
        .sort((a, b) => a.position - b.position);
      return { heights: (window as unknown as { listHeights: string[] }).listHeights, rows };
    }, entry);
    // A window of entries, one after another from the first, each where the one before it ends.
    expect(rows.length).toBeGreaterThan(20);
    rows.forEach((row, i) => {
      expect(row.position).toBe(i + 1);
      if (i > 0) expect(row.top - rows[i - 1]!.bottom).toBeCloseTo(8, 0);
    });
    // Sized as it is drawn (its estimate, then the entries of its first drawing, then those of the
    // whole margin once painted), not again for each entry drawn.
    expect(heights.length).toBeLessThanOrEqual(4);
  });

  it.each(LISTS)("draws the $view list's entries in view first, and the whole margin around them once painted", async ({ view, entry }) => {
    await launch(view, 1200);
    const { page } = main;
    // How far the drawn entries reach below the list's box, and the tallest of them.
    const reach = () =>
      page.evaluate((testId) => {
        const box = document.querySelector('[data-testid="list-box"]')!.getBoundingClientRect();
        const rows = [...document.querySelectorAll(`[data-testid="${testId}"]`)].map((e) => e.getBoundingClientRect());
        return { below: Math.max(...rows.map((r) => r.bottom)) - box.bottom, tallest: Math.max(...rows.map((r) => r.height)), count: rows.length };
      }, entry);
    const first = await reach();
    expect(first.below).toBeGreaterThan(0);
    expect(first.below).toBeLessThan(FIRST_MARGIN_PX + first.tallest);
    await runFrames(page, 3);
    const painted = await reach();
    // A fast turn of the wheel right after the list shows finds entries drawn. The margin is laid
    // out in the entries' estimated sizes, and most entries are drawn shorter.
    expect(painted.below).toBeGreaterThan(DRAWN_MARGIN_PX / 2);
    expect(painted.count).toBeGreaterThan(first.count);
  });

  it("keeps the selected recording where it was when the search is cleared", async () => {
    await launch("studio", 1400);
    const { page } = main;
    const search = page.getByRole("textbox", { name: "Search recordings" });
    await search.fill("recording-7350.webm");
    const entries = page.getByTestId("recording-entry");
    await expect.poll(() => entries.count()).toBe(1);
    await entries.first().getByRole("button").first().click();
    const topOf = () =>
      page.evaluate(() => {
        const selected = document.querySelector('[data-testid="recording-entry"][aria-current="true"]');
        const box = document.querySelector('[data-testid="list-box"]')!.getBoundingClientRect();
        return selected ? Math.round(selected.getBoundingClientRect().top - box.top) : null;
      });
    const before = await topOf();
    await search.fill("");
    await expect.poll(() => page.getByTestId("recordings-shown").textContent()).toBe(`${COUNT} shown`);
    await runFrames(page);
    expect(await page.locator('[data-testid="recording-entry"][aria-current="true"]').getAttribute("aria-posinset")).toBe("7351");
    expect(await topOf()).toBe(before);
  });

  it("shows the selected recording again when a search that left it out is cleared, wherever that search was scrolled", async () => {
    await launch("studio", 1400);
    const { page } = main;
    const search = page.getByRole("textbox", { name: "Search recordings" });
    await search.fill("recording-7350.webm");
    await page.getByTestId("recording-entry").first().getByRole("button").first().click();
    const selectedInBox = () =>
      page.evaluate(() => {
        const selected = document.querySelector('[data-testid="recording-entry"][aria-current="true"]');
        const box = document.querySelector('[data-testid="list-box"]')!.getBoundingClientRect();
        const r = selected?.getBoundingClientRect();
        return r ? { position: Number(selected!.getAttribute("aria-posinset")), inView: r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 } : null;
      });
    // "recording-1" lists 1,111 recordings, not the selected one; one search at its top, one scrolled down.
    for (const scrolled of [0, 30_000]) {
      await search.fill("recording-1");
      await expect.poll(() => page.getByTestId("recordings-shown").textContent()).toBe("1111 shown");
      await scrollList(page, scrolled);
      await runFrames(page);
      expect(await selectedInBox()).toBeNull();
      await search.fill("");
      await expect.poll(() => page.getByTestId("recordings-shown").textContent()).toBe(`${COUNT} shown`);
      await runFrames(page);
      expect(await selectedInBox()).toEqual({ position: 7351, inView: true });
    }
  });

  it("keeps the user's place when a dictation lands below the list's top, and shows it when at the top", async () => {
    await launch("voice", 1400);
    const { page } = main;
    const dictated = (text: string) =>
      host!.fake.emitNative("native_dictation_event", { eventType: "transcribed", text, durationMs: 900, startedAt: null, message: null });
    await scrollList(page, 40_000);
    await runFrames(page);
    // The first entry wholly in the box, and its distance from the box's top.
    const firstInView = () =>
      page.evaluate(() => {
        const box = document.querySelector('[data-testid="list-box"]')!.getBoundingClientRect();
        const entry = [...document.querySelectorAll('[data-testid="voice-entry"]')]
          .map((e) => ({ e, r: e.getBoundingClientRect() }))
          .filter(({ r }) => r.top >= box.top)
          .sort((a, b) => a.r.top - b.r.top)[0]!;
        return { text: entry.e.querySelector('[role="button"]')!.textContent, top: Math.round(entry.r.top - box.top) };
      });
    const place = await firstInView();
    await dictated("A note from the walk");
    await expect.poll(() => page.getByLabel("Transcript text").inputValue()).toBe("A note from the walk");
    await runFrames(page);
    expect(await firstInView()).toEqual(place);

    await scrollList(page, 0);
    await runFrames(page);
    await dictated("Another note");
    await expect.poll(() => page.getByLabel("Transcript text").inputValue()).toBe("Another note");
    await runFrames(page);
    const first = page.locator('[data-testid="voice-entry"][aria-posinset="1"]');
    expect(await first.getAttribute("aria-current")).toBe("true");
    expect(await first.textContent()).toContain("Another note");
    expect(await boxState(page)).toMatchObject({ atTop: true });
    expect((await page.evaluate(() => document.querySelector('[data-testid="list-box"]')!.scrollTop))).toBe(0);
  });
  it("shows a history that comes in parts with its whole count at once, also to assistive technology, and keeps a transcript that lands before the rest is in", async () => {
    const fake = returningUser({ state: historyState("voice") });
    fake.stateInParts = true;
    fake.stateItemsPerPiece = 2_500;
    const pieces = held<void>();
    fake.on("get_state_items_command", async (_args, context) => {
      await pieces.promise;
      return fake.readStateItems(JSON.parse(new TextDecoder().decode(context.raw!.body)) as Record<string, unknown>);
    });
    await launch("voice", 1400, fake);
    const { page } = main;
    const total = page.getByTestId("voice-total");
    expect(await total.textContent()).toBe(`${COUNT} transcripts`);
    await fake.emitNative("native_dictation_event", { eventType: "transcribed", text: "A note before the rest", durationMs: 900, startedAt: null, message: null });
    await expect.poll(() => page.getByLabel("Transcript text").inputValue()).toBe("A note before the rest");
    expect(await total.textContent()).toBe(`${COUNT + 1} transcripts`);
    const stateWrites = () => fake.callsOf("set_key_value_command").filter((call) => (call.args as { key: string }).key === "state_v1");
    await advance(page, 2_000);
    expect(stateWrites()).toHaveLength(0);
    // Each drawn entry tells its place in the whole list, and is not drawn again when the rest comes.
    const setSizes = () => page.locator('[data-view="voice"] li[aria-setsize]').evaluateAll((rows) => [...new Set(rows.map((row) => row.getAttribute("aria-setsize")))]);
    expect(await setSizes()).toEqual([String(COUNT + 1)]);
    await page.evaluate(() => {
      const changes: string[] = [];
      (window as unknown as { setSizeChanges: string[] }).setSizeChanges = changes;
      new MutationObserver((records) => {
        for (const record of records) changes.push((record.target as Element).getAttribute("aria-setsize") ?? "");
      }).observe(document.querySelector('[data-view="voice"]')!, { subtree: true, attributes: true, attributeFilter: ["aria-setsize"] });
    });

    pieces.release();
    await expect.poll(() => fake.callsOf("get_state_items_command").length).toBeGreaterThanOrEqual(8);
    await settleReplies(page);
    await advance(page, 1_000);
    await expect.poll(() => stateWrites().length).toBeGreaterThan(0);
    const stored = JSON.parse(fake.settings.get("state_v1")!) as { voiceItems: Array<{ text: string }>; recordings: unknown[] };
    expect(stored.voiceItems).toHaveLength(COUNT + 1);
    expect(stored.voiceItems[0]!.text).toBe("A note before the rest");
    expect(stored.recordings).toHaveLength(COUNT);
    expect(await total.textContent()).toBe(`${COUNT + 1} transcripts`);
    expect(await setSizes()).toEqual([String(COUNT + 1)]);
    expect(await page.evaluate(() => (window as unknown as { setSizeChanges: string[] }).setSizeChanges)).toEqual([]);
  });
});
