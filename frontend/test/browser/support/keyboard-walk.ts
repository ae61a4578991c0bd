// Walks a page with the keyboard alone: every control that Tab should reach (in document order,
// as no control of the page sets a positive tabindex) is reached by Tab in that order and by
// Shift+Tab in the reverse, and each shows a visible focus ring when reached.
import type { Page } from "playwright-core";

export interface FocusStop {
  /** Position among the page's controls in document order; -1 for an element that is none. */
  index: number;
  /** Tag, role and accessible name, for messages. */
  name: string;
  /** Focused, the element draws an outline or a shadow that it does not draw unfocused. */
  ring: boolean;
  /** Focused, the element is drawn: not transparent and inside the window. */
  shown: boolean;
}

export interface Walk {
  /** The page's controls, in document order. */
  controls: string[];
  /** Where Tab went, from the focus the walk started at to the last control. */
  forward: FocusStop[];
  /** Where Shift+Tab went from there, back to the first control. */
  backward: FocusStop[];
}

declare global {
  interface Window {
    __vtWalk?: { shadows: Map<Element, string>; controls: Element[] };
  }
}

/** Marks the page's controls in document order (in the page); their names. */
function markControls(): string[] {
  const selector = "a[href], button, input, select, textarea, summary, video[controls], audio[controls], [tabindex], [contenteditable='true']";
  const controls = [...document.querySelectorAll<HTMLElement>(selector)].filter((el) => {
    if (el.tabIndex < 0 || el.closest("[inert]")) return false;
    if ("disabled" in el && (el as HTMLButtonElement).disabled) return false;
    if (el instanceof HTMLInputElement && el.type === "hidden") return false;
    return el.checkVisibility({ visibilityProperty: true });
  });
  const shadows = new Map<Element, string>();
  for (const el of controls) shadows.set(el, el === document.activeElement ? "" : getComputedStyle(el).boxShadow);
  window.__vtWalk = { shadows, controls };
  const nameOf = (el: HTMLElement) => {
    const role = el.getAttribute("role");
    const label = el.getAttribute("aria-label") ?? (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
    const extra = label || (el as HTMLInputElement).placeholder || el.id || "";
    return `${el.tagName.toLowerCase()}${role ? `[${role}]` : ""} "${extra}"`;
  };
  return controls.map((el) => nameOf(el as HTMLElement));
}

/** What has the focus now (in the page). */
function focusedStop(): { index: number; ring: boolean; shown: boolean; tag: string } {
  const el = document.activeElement as HTMLElement | null;
  const walk = window.__vtWalk;
  if (!el || el === document.body || !walk) return { index: -1, ring: false, shown: false, tag: el?.tagName ?? "none" };
  const style = getComputedStyle(el);
  const transparent = (colour: string) => colour === "transparent" || /rgba\(.*,\s*0\)$/.test(colour);
  const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0 && !transparent(style.outlineColor);
  const before = walk.shadows.get(el);
  const shadow = style.boxShadow !== "none" && before !== undefined && style.boxShadow !== before;
  let opacity = 1;
  for (let node: Element | null = el; node; node = node.parentElement) opacity *= parseFloat(getComputedStyle(node).opacity);
  const rect = el.getBoundingClientRect();
  const inside = rect.bottom > 0 && rect.right > 0 && rect.top < window.innerHeight && rect.left < window.innerWidth;
  return { index: walk.controls.indexOf(el), ring: outline || shadow, shown: opacity > 0 && inside, tag: el.tagName };
}

async function press(page: Page, key: string, controls: string[]): Promise<FocusStop> {
  await page.keyboard.press(key);
  const stop = await page.evaluate(focusedStop);
  return { index: stop.index, name: stop.index >= 0 ? controls[stop.index] : `(${stop.tag})`, ring: stop.ring, shown: stop.shown };
}

/**
 * From the control that has the focus (or from the page's start when none has), Tab to the last
 * control, then Shift+Tab back to the first.
 */
export async function walkControls(page: Page): Promise<Walk> {
  const controls = await page.evaluate(markControls);
  const start = await page.evaluate(focusedStop);
  const forward: FocusStop[] = [];
  for (let i = start.index + 1; i < controls.length; i += 1) forward.push(await press(page, "Tab", controls));
  const backward: FocusStop[] = [];
  for (let i = controls.length - 2; i >= 0; i -= 1) backward.push(await press(page, "Shift+Tab", controls));
  return { controls, forward, backward };
}

/** The names of the controls a walk should reach: forward from `from`, then back to the first. */
export function expectedStops(walk: Walk, from: number): { forward: string[]; backward: string[] } {
  const forward = walk.controls.slice(from + 1);
  const backward = walk.controls.slice(0, -1).reverse();
  return { forward, backward };
}

/** The stops that were reached without a visible focus ring. */
export function withoutRing(walk: Walk): string[] {
  return [...walk.forward, ...walk.backward].filter((stop) => !stop.ring || !stop.shown).map((stop) => `${stop.name}${stop.shown ? "" : " (not shown)"}`);
}
