// A long list that scrolls in a box of its own and draws only the entries in view and a margin
// around them, with one Tab stop for the whole list (a roving tab index):
//
//   Up / Down            the entry before / after
//   Home / End           the first / last entry (the list is scrolled to its true end)
//   PageUp / PageDown    a box's height of entries up / down
//   Left / Right         between the entry and its own buttons (copy, delete, ...)
//   Enter / Space        the focused button's action (the entry's own selects it)
//   Tab / Shift+Tab      out of the list
//
// The entry holding the Tab stop is always drawn, however far the list is scrolled, so Tab comes
// back to it. When the entries change (a search typed or cleared, an entry added at the top,
// one deleted) the list keeps the user's place: the selected entry stays where it was on screen
// when it was in view, else the first entry in view does; a list scrolled to its top stays at
// its top, so a new first entry shows. A selected entry that a search had left out is shown
// when it is listed again.
import { useVirtualizer, type Range, type VirtualItem, type Virtualizer } from "@tanstack/react-virtual";
import { useCallback, useLayoutEffect, useMemo, useReducer, useRef, useState, type FocusEvent, type KeyboardEvent, type ReactNode } from "react";
import { usePaintedOnce } from "@/lib/use-painted-once";
import { cn } from "@/lib/utils";

/** What an entry's outermost element (an `li`) and its controls carry. */
export interface WindowedRow {
  index: number;
  measureRef: (node: Element | null) => void;
  /** `aria-setsize` and `aria-posinset` of the entry (the list is only partly drawn). */
  setSize: number;
  /**
   * Which of the entry's controls (marked `data-entry-control`, the entry's own first) is the
   * list's Tab stop, or null when none is: that control gets `tabIndex` 0, the others -1.
   */
  tabStop: number | null;
}

export interface WindowedListProps<T> {
  items: readonly T[];
  /**
   * The whole list's size, when entries of it are still loading and not in `items` (the default:
   * `items.length`). The entries are given it from the first, so that none is drawn again for
   * its `aria-setsize` when the rest comes.
   */
  setSize?: number;
  getKey(item: T): string;
  /** An entry's height (px) until it has been drawn and measured. */
  estimateSize: number;
  /** The space between two entries (px). */
  gap: number;
  selectedKey: string | null;
  "aria-label": string;
  /** Classes of the scrolling box (its height). */
  className?: string;
  /** Draws one entry; its outermost element is an `li` with `ROW_CLASS`, `data-index` and `measureRef`. */
  renderItem(item: T, row: WindowedRow): ReactNode;
}

/**
 * The entries drawn: those in view and those within `DRAWN_MARGIN_PX` beyond each edge of the
 * box. They stay as they are while at least `NEAR_MARGIN_PX` of drawn entries lie beyond each
 * edge; only then are they drawn anew around the view. A wheel turn thus adds and removes
 * entries a few times, a batch at a time, rather than at every entry scrolled past, and a fast
 * turn shows no empty band. In pixels, so a list of short entries is drawn anew no more often
 * than one of tall entries.
 */
export const DRAWN_MARGIN_PX = 2400;
export const NEAR_MARGIN_PX = 800;
/**
 * The margin of a list's first drawing, which is drawn to be seen at once: the entries of the
 * whole margin (tens of them, where a few are in view) would hold its first paint back. The
 * whole margin is drawn in the task after that paint.
 */
export const FIRST_MARGIN_PX = 400;

interface DrawnSpan {
  start: number;
  end: number;
  count: number;
  margin: number;
}

/** The entries to draw for the entries in view (`range`), given those drawn now. */
function spanFor(range: Range, drawn: DrawnSpan | null, measurements: readonly VirtualItem[], margin: number): DrawnSpan {
  const last = range.count - 1;
  const top = measurements[range.startIndex]?.start ?? 0;
  const bottom = measurements[range.endIndex]?.end ?? top;
  if (
    drawn !== null &&
    drawn.count === range.count &&
    drawn.margin === margin &&
    drawn.start <= range.startIndex &&
    drawn.end >= range.endIndex &&
    (drawn.start === 0 || (measurements[drawn.start]?.start ?? top) <= top - NEAR_MARGIN_PX) &&
    (drawn.end === last || (measurements[drawn.end]?.end ?? bottom) >= bottom + NEAR_MARGIN_PX)
  ) {
    return drawn;
  }
  let start = range.startIndex;
  while (start > 0 && (measurements[start - 1]?.end ?? 0) > top - margin) start -= 1;
  let end = range.endIndex;
  while (end < last && (measurements[end + 1]?.start ?? Infinity) < bottom + margin) end += 1;
  return { start, end, count: range.count, margin };
}
/**
 * The classes that place an entry (the list sets its top). Its layout and painting are its own
 * (an entry's focus ring is drawn inside it).
 */
export const ROW_CLASS = "absolute inset-x-0 top-0 [contain:content]";
/** The attribute that marks an entry's controls, in their order. */
export const ENTRY_CONTROL = "data-entry-control";

/**
 * The props of an entry's own control, the one that selects it: an element with the button role
 * (a `button` may hold phrasing content only, and an entry holds lines and paragraphs), taking
 * clicks, Enter and Space.
 */
export function entryButtonProps(tabStop: number | null, select: () => void) {
  return {
    role: "button",
    [ENTRY_CONTROL]: "",
    tabIndex: tabIndexOf(tabStop, 0),
    onClick: select,
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
      event.preventDefault();
      select();
    },
  } as const;
}

/** The props of an entry's outermost element (its `li`): its place in the list and whether it is picked. */
export function entryRowProps(row: WindowedRow, selected: boolean) {
  return {
    ref: row.measureRef,
    "data-index": row.index,
    "aria-setsize": row.setSize,
    "aria-posinset": row.index + 1,
    "aria-current": selected ? ("true" as const) : undefined,
  };
}

/** A control's tab index for the entry's `tabStop`. */
export function tabIndexOf(tabStop: number | null, column: number): 0 | -1 {
  return tabStop === column ? 0 : -1;
}

/** Entries drawn again only when their own props, their place or the Tab stop on them change. */
export function sameEntry<P extends { row: WindowedRow }>(a: P, b: P): boolean {
  for (const key of Object.keys(a) as Array<keyof P>) {
    if (key !== "row" && a[key] !== b[key]) return false;
  }
  return a.row.index === b.row.index && a.row.setSize === b.row.setSize && a.row.tabStop === b.row.tabStop && a.row.measureRef === b.row.measureRef;
}

interface Cell {
  key: string;
  column: number;
}

/** Where the user is in the list: the entries in view (the selected one first when it is), each with its distance from the box's top. */
interface Place {
  scrollTop: number;
  selectedKey: string | null;
  /** Whether the selected entry was among the entries at all (a search may leave it out). */
  selectedListed: boolean;
  selectedInView: boolean;
  inView: Array<[key: string, offset: number]>;
}

/** The passes over the entries that look a key up before every entry is mapped at once. */
const KEY_PASSES = 4;

/**
 * Where the entries stand by their keys, found only for the keys asked about (the Tab stop, the
 * selection, the entries in view): a change of a long list (a keystroke of a search, an entry
 * added or deleted) maps none of its entries until one is looked up, and then looks it up with a
 * pass over the entries. After a few such passes every entry is mapped at once.
 */
class KeyIndex<T> {
  private readonly found = new Map<string, number | undefined>();
  private all: Map<string, number> | null = null;

  constructor(
    private readonly items: readonly T[],
    private readonly getKey: (item: T) => string,
  ) {}

  get(key: string): number | undefined {
    if (this.all !== null) return this.all.get(key);
    if (this.found.has(key)) return this.found.get(key);
    if (this.found.size >= KEY_PASSES) {
      const all = new Map<string, number>();
      this.items.forEach((item, index) => {
        const itemKey = this.getKey(item);
        if (!all.has(itemKey)) all.set(itemKey, index);
      });
      this.all = all;
      return all.get(key);
    }
    const index = this.items.findIndex((item) => this.getKey(item) === key);
    const at = index < 0 ? undefined : index;
    this.found.set(key, at);
    return at;
  }

  has(key: string): boolean {
    return this.get(key) !== undefined;
  }
}

function controlsOf(row: Element): HTMLElement[] {
  return [...row.querySelectorAll<HTMLElement>(`[${ENTRY_CONTROL}]`)];
}

function rowOf(target: EventTarget | null, list: HTMLElement | null): Element | null {
  if (!(target instanceof Element) || !list) return null;
  const row = target.closest("[data-index]");
  return row && list.contains(row) ? row : null;
}

function rowElement(list: HTMLElement | null, index: number): Element | null {
  return list?.querySelector(`:scope > [data-index="${index}"]`) ?? null;
}

/** The place the box shows now. */
function placeOf<T>(
  virtualizer: Virtualizer<HTMLDivElement, Element>,
  items: readonly T[],
  getKey: (item: T) => string,
  indexByKey: KeyIndex<T>,
  selectedKey: string | null,
): Place {
  const scrollTop = virtualizer.scrollElement?.scrollTop ?? 0;
  const bottom = scrollTop + (virtualizer.scrollElement?.clientHeight ?? 0);
  const measurements = virtualizer.measurementsCache;
  // The first entry that ends below the box's top.
  let low = 0;
  let high = measurements.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if ((measurements[mid]?.end ?? 0) <= scrollTop) low = mid + 1;
    else high = mid;
  }
  const inView: Array<[string, number]> = [];
  for (let i = low; i < measurements.length && (measurements[i]?.start ?? bottom) < bottom; i += 1) {
    inView.push([getKey(items[i] as T), (measurements[i]?.start ?? 0) - scrollTop]);
  }
  const selectedIndex = selectedKey === null ? undefined : indexByKey.get(selectedKey);
  const selectedInView = selectedIndex !== undefined && selectedIndex >= low && selectedIndex < low + inView.length;
  if (selectedInView) {
    const i = selectedIndex - low;
    inView.unshift(...inView.splice(i, 1));
  }
  return { scrollTop, selectedKey, selectedListed: selectedIndex !== undefined, selectedInView, inView };
}

/** The indexes of the entries to draw, joined. */
function drawnIndexes(virtualizer: Virtualizer<HTMLDivElement, Element>): string {
  return virtualizer
    .getVirtualItems()
    .map((virtual) => virtual.index)
    .join();
}

export function WindowedList<T>({ items, setSize, getKey, estimateSize, gap, selectedKey, className, renderItem, ...aria }: WindowedListProps<T>) {
  const boxRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<HTMLUListElement | null>(null);
  const [active, setActive] = useState<Cell | null>(null);
  // A move of the focus waiting for its entry to be drawn.
  const [pendingFocus, setPendingFocus] = useState<Cell | null>(null);

  const indexByKey = useMemo(() => new KeyIndex(items, getKey), [items, getKey]);
  const firstKey = items.length > 0 ? getKey(items[0] as T) : null;
  // The Tab stop: the entry last focused, else the selected one, else the first.
  const stop: Cell | null =
    active !== null && indexByKey.has(active.key)
      ? active
      : selectedKey !== null && indexByKey.has(selectedKey)
        ? { key: selectedKey, column: 0 }
        : firstKey === null
          ? null
          : { key: firstKey, column: 0 };
  const stopIndex = stop === null ? undefined : indexByKey.get(stop.key);
  const pendingIndex = pendingFocus === null ? undefined : indexByKey.get(pendingFocus.key);

  // The selection moved elsewhere (a click, a new entry): the Tab stop goes with it.
  const lastSelected = useRef(selectedKey);
  if (lastSelected.current !== selectedKey) {
    lastSelected.current = selectedKey;
    if (selectedKey !== null && active !== null && active.key !== selectedKey && !listRef.current?.contains(document.activeElement)) {
      setActive(null);
    }
  }

  const virtualizerRef = useRef<Virtualizer<HTMLDivElement, Element> | null>(null);
  const drawnSpan = useRef<DrawnSpan | null>(null);
  const margin = usePaintedOnce() ? DRAWN_MARGIN_PX : FIRST_MARGIN_PX;
  const rangeExtractor = useCallback(
    (range: Range) => {
      const span = spanFor(range, drawnSpan.current, virtualizerRef.current?.measurementsCache ?? [], margin);
      drawnSpan.current = span;
      const indexes: number[] = [];
      for (let index = span.start; index <= span.end; index += 1) indexes.push(index);
      const extra = [stopIndex, pendingIndex].filter((index): index is number => index !== undefined && !indexes.includes(index));
      return extra.length === 0 ? indexes : [...new Set([...indexes, ...extra])].sort((a, b) => a - b);
    },
    [stopIndex, pendingIndex, margin],
  );

  const itemKey = useCallback((index: number) => getKey(items[index] as T), [items, getKey]);
  const estimate = useCallback(() => estimateSize, [estimateSize]);
  const virtualizer = useVirtualizer<HTMLDivElement, Element>({
    count: items.length,
    getScrollElement: () => boxRef.current,
    estimateSize: estimate,
    getItemKey: itemKey,
    gap,
    overscan: 0,
    rangeExtractor,
    // Entries are placed, and the list sized, straight in the page; the list is drawn again only
    // when the entries in view change, and then costs little while the drawn entries stay.
    directDomUpdates: true,
    directDomUpdatesMode: "position",
  });
  virtualizerRef.current = virtualizer;
  // The same drawn entries give the same elements, which React passes over at once.
  const drawnKey = drawnIndexes(virtualizer);
  const [, redraw] = useReducer((count: number) => count + 1, 0);

  // The entries drawn in this commit, measured together once it is done. Measured one at a time
  // as each is drawn, an entry whose size is not its estimate would move every entry after it and
  // size the list again before the next is read, laying the page out anew for each: a cost of the
  // whole history for every entry drawn. Measured together, the list is placed and sized once.
  const { measureElement, containerRef } = virtualizer;
  const unmeasured = useRef<Element[]>([]);
  const measureRef = useCallback(
    (node: Element | null) => {
      if (node === null) measureElement(null);
      else unmeasured.current.push(node);
    },
    [measureElement],
  );
  useLayoutEffect(() => {
    const drawn = unmeasured.current;
    if (drawn.length === 0) return;
    unmeasured.current = [];
    // Without its list the virtualizer places nothing while it takes the sizes; given the list
    // again, it places the drawn entries and sizes the list. Taken from the last entry up, each
    // size is taken where the entry stands (a size changes where only the entries after it
    // stand), so that the view is held in place by the sizes of exactly the entries above it.
    drawn.sort((a, b) => Number(b.getAttribute("data-index")) - Number(a.getAttribute("data-index")));
    containerRef(null);
    for (const node of drawn) measureElement(node);
    containerRef(listRef.current);
    // Sizes unlike their estimates may bring other entries into the drawn span: they are drawn
    // before the page is painted.
    if (drawnIndexes(virtualizer) !== drawnKey) redraw();
  });

  // The place shown, taken after every drawing and every scroll, for the next change of entries.
  const place = useRef<Place | null>(null);
  const shownItems = useRef<readonly T[] | null>(null);
  const notePlace = useCallback(() => {
    place.current = placeOf(virtualizer, items, getKey, indexByKey, selectedKey);
  }, [virtualizer, items, getKey, indexByKey, selectedKey]);

  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const previous = shownItems.current;
    shownItems.current = items;
    if (previous === null) {
      // First shown: the selected entry is brought into view.
      const index = selectedKey === null ? undefined : indexByKey.get(selectedKey);
      if (index !== undefined && index > 0) virtualizer.scrollToIndex(index, { align: "center" });
    } else if (previous !== items && place.current !== null) {
      const was = place.current;
      const selectedIndex = selectedKey === null ? undefined : indexByKey.get(selectedKey);
      const sameSelection = was.selectedKey === selectedKey && selectedIndex !== undefined;
      const keepSelected = sameSelection && was.selectedInView;
      const anchor = keepSelected ? was.inView[0] : was.scrollTop < 1 ? undefined : was.inView.find(([key]) => indexByKey.has(key));
      if (sameSelection && !was.selectedListed) {
        // The selected entry is listed again (a search cleared or widened): it is shown.
        virtualizer.scrollToIndex(selectedIndex, { align: "center" });
      } else if (anchor === undefined) {
        if (box.scrollTop !== 0) virtualizer.scrollToOffset(0);
      } else {
        const start = virtualizer.measurementsCache[indexByKey.get(anchor[0]) ?? 0]?.start ?? 0;
        const target = Math.max(0, start - anchor[1]);
        if (Math.abs(box.scrollTop - target) >= 1) virtualizer.scrollToOffset(target);
      }
    }
    notePlace();
  });

  const moveTo = useCallback(
    (index: number, column: number) => {
      const item = items[Math.max(0, Math.min(items.length - 1, index))];
      if (item === undefined) return;
      const cell = { key: getKey(item), column };
      setActive(cell);
      setPendingFocus(cell);
    },
    [items, getKey],
  );

  // A move of the focus: the entry is drawn now; it takes the focus and is scrolled into view.
  useLayoutEffect(() => {
    if (pendingFocus === null) return;
    setPendingFocus(null);
    const index = indexByKey.get(pendingFocus.key);
    if (index === undefined) return;
    const row = rowElement(listRef.current, index);
    const controls = row ? controlsOf(row) : [];
    (controls[pendingFocus.column] ?? controls[0])?.focus({ preventScroll: true });
    if (index === items.length - 1) virtualizer.scrollToEnd();
    else virtualizer.scrollToIndex(index, { align: "auto" });
  }, [pendingFocus, indexByKey, items.length, virtualizer]);

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const row = rowOf(event.target, listRef.current);
    if (!row) return;
    const index = Number(row.getAttribute("data-index"));
    const controls = controlsOf(row);
    const column = controls.indexOf(event.target as HTMLElement);
    if (!Number.isInteger(index) || column < 0) return;
    const box = boxRef.current;
    const perPage = () => {
      const size = virtualizer.measurementsCache[index]?.size ?? estimateSize;
      return Math.max(1, Math.floor((box?.clientHeight ?? 0) / (size + gap)));
    };
    let next: [number, number] | null = null;
    switch (event.key) {
      case "ArrowDown":
        next = [index + 1, 0];
        break;
      case "ArrowUp":
        next = [index - 1, 0];
        break;
      case "Home":
        next = [0, 0];
        break;
      case "End":
        next = [items.length - 1, 0];
        break;
      case "PageDown":
        next = [index + perPage(), 0];
        break;
      case "PageUp":
        next = [index - perPage(), 0];
        break;
      case "ArrowRight":
        next = [index, Math.min(controls.length - 1, column + 1)];
        break;
      case "ArrowLeft":
        next = [index, Math.max(0, column - 1)];
        break;
      default:
        return;
    }
    event.preventDefault();
    moveTo(...next);
  };

  // The focus, by pointer or by key, makes its control the Tab stop.
  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const row = rowOf(event.target, listRef.current);
    if (!row) return;
    const item = items[Number(row.getAttribute("data-index"))];
    const column = controlsOf(row).indexOf(event.target as HTMLElement);
    if (item === undefined || column < 0) return;
    const key = getKey(item);
    if (active?.key !== key || active.column !== column) setActive({ key, column });
  };

  const setList = useCallback(
    (node: HTMLUListElement | null) => {
      listRef.current = node;
      containerRef(node);
    },
    [containerRef],
  );

  const stopColumn = stop?.column ?? 0;
  const rows = useMemo(
    () =>
      drawnKey === ""
        ? []
        : drawnKey.split(",").map((text) => {
            const index = Number(text);
            return renderItem(items[index] as T, {
              index,
              measureRef,
              setSize: setSize ?? items.length,
              tabStop: index === stopIndex ? stopColumn : null,
            });
          }),
    [drawnKey, items, setSize, renderItem, measureRef, stopIndex, stopColumn],
  );

  return (
    <div ref={boxRef} className={cn("overflow-y-auto [overflow-anchor:none]", className)} onScroll={notePlace} data-testid="list-box">
      <ul ref={setList} aria-label={aria["aria-label"]} className="relative" onKeyDown={onKeyDown} onFocus={onFocus}>
        {rows}
      </ul>
    </div>
  );
}

/**
 * Scrolls `element`'s scroller (the nearest ancestor that scrolls) the least that shows the
 * element's top and `need` px of it (less when it is shorter), and keeps `keep` (an element in
 * another box inside that scroller, such as the entry just picked) from leaving the top of it.
 */
export function revealTop(element: HTMLElement, need: number, keep?: HTMLElement | null): void {
  let scroller: HTMLElement | null = null;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) {
      scroller = node;
      break;
    }
  }
  if (!scroller) return;
  const view = scroller.getBoundingClientRect();
  const box = element.getBoundingClientRect();
  const shown = Math.min(box.height, need, view.height);
  let by = 0;
  if (box.top < view.top) by = box.top - view.top;
  else if (box.top + shown > view.bottom) by = box.top + shown - view.bottom;
  if (by === 0) return;
  const keepTop = keep?.getBoundingClientRect().top;
  scroller.scrollTop += by;
  if (keep && keepTop !== undefined && keepTop - by < view.top) {
    // The picked entry went above the view: its own box brings it back under the view's top.
    const keepBox = keep.closest<HTMLElement>('[data-testid="list-box"]');
    if (keepBox) keepBox.scrollTop -= view.top - (keepTop - by);
  }
}
