// The layout of the two views that list a history (Studio, Voice): the list's card and the card
// of the picked entry. From the wide layout up they stand side by side and fill the main area:
// the list scrolls in its own box, the picked entry's cards in their own column, so neither
// scrolls the other away. Below it the list's card stands above the picked entry's, the list in
// a box of a bounded height, and picking an entry scrolls the main area (when it must) to show
// the top of the entry's card.
import { useCallback, useLayoutEffect, useRef } from "react";
import { revealTop } from "@/components/WindowedList";

export const VIEW_GRID_CLASS = "grid gap-6 xl:h-full xl:grid-rows-[minmax(0,1fr)]";
/** The list's card: as tall as its content, at most the view's height (side by side). */
export const LIST_CARD_CLASS = "flex min-h-0 flex-col xl:max-h-full xl:self-start";
export const LIST_CONTENT_CLASS = "flex min-h-0 flex-1 flex-col";
/** The list's scrolling box. */
export const LIST_BOX_CLASS = "max-h-[max(12rem,36vh)] min-h-0 xl:max-h-none xl:flex-1 -mx-1 px-1";
/** The column of the picked entry's cards. */
export const CARD_COLUMN_CLASS = "flex min-w-0 flex-col gap-6 xl:min-h-0 xl:overflow-y-auto";

/** How much of the picked entry's card a pick brings into view (px; less when the card is shorter). */
const CARD_SHOWN_PX = 160;

/**
 * `pick` selects an entry as the user picks it in the list; the picked entry's card is then shown
 * from its top, in view. A selection made otherwise (a new entry) shows its card from the top too,
 * but scrolls nothing else.
 */
export function usePickedCard(selectedKey: string | null, select: (key: string) => void) {
  const cardRef = useRef<HTMLDivElement | null>(null);
  const columnRef = useRef<HTMLDivElement | null>(null);
  const picked = useRef(false);
  const pick = useCallback(
    (key: string) => {
      picked.current = true;
      select(key);
    },
    [select],
  );
  useLayoutEffect(() => {
    if (columnRef.current) columnRef.current.scrollTop = 0;
    const card = cardRef.current;
    if (!picked.current || !card) return;
    picked.current = false;
    const entry = card.closest("section")?.querySelector<HTMLElement>('li[aria-current="true"]');
    revealTop(card, CARD_SHOWN_PX, entry);
  }, [selectedKey]);
  return { cardRef, columnRef, pick };
}
