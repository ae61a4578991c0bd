// A long list that draws only the entries in view and a margin around them, inside the nearest
// scrolling ancestor (the shell's main area), with the keyboard reach of a list that draws them
// all: Tab and Shift+Tab step from entry to entry whether or not the next one is drawn, the entry
// that has the focus stays drawn however far the list is scrolled, and the selected entry is
// scrolled into view.
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type ReactNode } from "react";
import { cn } from "@/lib/utils";

/** What an entry's outermost element carries: `data-index` and `ref` (and it is placed absolutely). */
export interface WindowedRow {
  index: number;
  measureRef: (node: Element | null) => void;
}

export interface WindowedListProps<T> {
  items: readonly T[];
  getKey(item: T): string;
  /** An entry's height (px) until it has been drawn and measured. */
  estimateSize: number;
  /** The space between two entries (px). */
  gap: number;
  selectedKey: string | null;
  "aria-label": string;
  className?: string;
  /** Draws one entry; its outermost element is an `li` with `ROW_CLASS`, `data-index` and `measureRef`. */
  renderItem(item: T, row: WindowedRow): ReactNode;
}

/** Entries drawn beyond each edge of the view. */
export const OVERSCAN = 8;
/** The classes that place an entry: the list sets its top. */
export const ROW_CLASS = "absolute inset-x-0 top-0";

/** An entry that acts as a button: Enter or Space on the entry itself (not on a button inside it) selects it. */
export function selectOnEnterOrSpace(select: () => void) {
  return (event: KeyboardEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      select();
    }
  };
}

const TABBABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function scrollParent(element: HTMLElement | null): HTMLElement | null {
  for (let node = element?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

/** Where the list starts in its scroller's content (px). */
function offsetIn(list: HTMLElement, scroller: HTMLElement): number {
  return list.getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop;
}

function tabbablesOf(row: Element): HTMLElement[] {
  const inner = [...row.querySelectorAll<HTMLElement>(TABBABLE)];
  return row.matches(TABBABLE) ? [row as HTMLElement, ...inner] : inner;
}

/** Focuses the entry itself ("first") or its last button ("last"). */
function focusEdge(row: Element, edge: "first" | "last"): void {
  const targets = tabbablesOf(row);
  (edge === "first" ? targets[0] : targets[targets.length - 1])?.focus();
}

function rowIndexOf(target: EventTarget | null, list: HTMLElement | null): number | null {
  if (!(target instanceof Element) || !list) return null;
  const row = target.closest("[data-index]");
  if (!row || !list.contains(row)) return null;
  const index = Number(row.getAttribute("data-index"));
  return Number.isInteger(index) ? index : null;
}

export function WindowedList<T>({ items, getKey, estimateSize, gap, selectedKey, className, renderItem, ...aria }: WindowedListProps<T>) {
  const listRef = useRef<HTMLUListElement | null>(null);
  const scrollerRef = useRef<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [focusedKey, setFocusedKey] = useState<string | null>(null);
  const [pendingFocus, setPendingFocus] = useState<{ key: string; edge: "first" | "last" } | null>(null);

  const indexByKey = useMemo(() => new Map(items.map((item, index) => [getKey(item), index])), [items, getKey]);
  const focusedIndex = focusedKey === null ? undefined : indexByKey.get(focusedKey);
  const pendingIndex = pendingFocus === null ? undefined : indexByKey.get(pendingFocus.key);

  /** Measures where the list starts in its scroller; true when that is what the virtualizer has. */
  const marginRef = useRef(margin);
  marginRef.current = margin;
  const remeasureMargin = useCallback((): boolean => {
    const list = listRef.current;
    const scroller = scrollerRef.current;
    if (!list || !scroller) return false;
    const next = offsetIn(list, scroller);
    if (Math.abs(marginRef.current - next) < 0.5) return true;
    setMargin(next);
    return false;
  }, []);

  // Found before the virtualizer looks for it (layout effects run in their order here).
  useLayoutEffect(() => {
    scrollerRef.current = scrollParent(listRef.current);
  });

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      const extra = [focusedIndex, pendingIndex].filter((index): index is number => index !== undefined && !indexes.includes(index));
      return extra.length === 0 ? indexes : [...indexes, ...extra].sort((a, b) => a - b);
    },
    [focusedIndex, pendingIndex],
  );

  const itemKey = useCallback((index: number) => getKey(items[index] as T), [items, getKey]);
  const estimate = useCallback(() => estimateSize, [estimateSize]);
  const virtualizer = useVirtualizer<HTMLElement, Element>({
    count: items.length,
    getScrollElement: () => scrollerRef.current,
    estimateSize: estimate,
    getItemKey: itemKey,
    gap,
    overscan: OVERSCAN,
    scrollMargin: margin,
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    rangeExtractor,
    directDomUpdates: true,
    directDomUpdatesMode: "position",
    onChange: () => void remeasureMargin(),
  });

  // The selected entry is brought into view when the selection moves and when the list is shown,
  // once the list's place in its scroller is known.
  const shownSelection = useRef<string | null | undefined>(undefined);
  const scrollToSelection = useRef(false);
  if (shownSelection.current !== selectedKey) {
    shownSelection.current = selectedKey;
    scrollToSelection.current = selectedKey !== null;
  }
  const selectedIndex = selectedKey === null ? undefined : indexByKey.get(selectedKey);
  useLayoutEffect(() => {
    if (!remeasureMargin() || !scrollToSelection.current) return;
    scrollToSelection.current = false;
    const item = selectedIndex === undefined ? undefined : virtualizer.measurementsCache[selectedIndex];
    const scroller = scrollerRef.current;
    if (!item || !scroller) return;
    // The least scroll that shows it whole (its place counts from the scroller's content start).
    if (item.start < scroller.scrollTop) scroller.scrollTop = item.start;
    else if (item.end > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = item.end - scroller.clientHeight;
  });

  // A step to an entry that was not drawn: it is drawn now, and takes the focus (which scrolls it in).
  useLayoutEffect(() => {
    if (pendingFocus === null) return;
    const index = indexByKey.get(pendingFocus.key);
    const row = index === undefined ? null : listRef.current?.querySelector(`[data-index="${index}"]`);
    setPendingFocus(null);
    if (row) focusEdge(row, pendingFocus.edge);
  }, [pendingFocus, indexByKey]);

  const step = (index: number, edge: "first" | "last") => {
    const item = items[index];
    if (item === undefined) return;
    const row = listRef.current?.querySelector(`[data-index="${index}"]`);
    if (row) focusEdge(row, edge);
    else setPendingFocus({ key: getKey(item), edge });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
    const index = rowIndexOf(event.target, listRef.current);
    if (index === null) return;
    const row = listRef.current?.querySelector(`[data-index="${index}"]`);
    if (!row) return;
    const targets = tabbablesOf(row);
    const at = targets.indexOf(event.target as HTMLElement);
    if (event.shiftKey ? at === 0 && index > 0 : at === targets.length - 1 && index < items.length - 1) {
      event.preventDefault();
      step(event.shiftKey ? index - 1 : index + 1, event.shiftKey ? "last" : "first");
    }
  };

  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const index = rowIndexOf(event.target, listRef.current);
    const item = index === null ? undefined : items[index];
    setFocusedKey(item === undefined ? null : getKey(item));
  };
  const onBlur = (event: FocusEvent<HTMLUListElement>) => {
    if (!(event.relatedTarget instanceof Node) || !listRef.current?.contains(event.relatedTarget)) setFocusedKey(null);
  };

  const { containerRef } = virtualizer;
  const setList = useCallback(
    (node: HTMLUListElement | null) => {
      listRef.current = node;
      containerRef(node);
    },
    [containerRef],
  );

  return (
    <ul
      ref={setList}
      aria-label={aria["aria-label"]}
      className={cn("relative", className)}
      onKeyDown={onKeyDown}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {virtualizer.getVirtualItems().map((virtual) => renderItem(items[virtual.index] as T, { index: virtual.index, measureRef: virtualizer.measureElement }))}
    </ul>
  );
}
