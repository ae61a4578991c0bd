// Global shortcut texts: the desktop system, validation, modifier reading, the capture field's
// key mapping and the texts of a failed registration.

export type DesktopOs = "macOS" | "Windows" | "Linux" | "Unknown";
export type ShortcutKind = "video" | "voice";
export type Modifier = "Command" | "Control" | "Alt" | "Shift";

export const MODIFIERS: readonly Modifier[] = ["Command", "Control", "Alt", "Shift"];

/** The desktop system from the browser's platform text. */
export function desktopOs(platformText: string = typeof navigator === "undefined" ? "" : navigator.platform ?? ""): DesktopOs {
  const lower = platformText.toLowerCase();
  if (lower.includes("mac")) return "macOS";
  if (lower.includes("win")) return "Windows";
  if (lower.includes("linux")) return "Linux";
  return "Unknown";
}

const TEXT_MODIFIERS: Record<string, Modifier> = {
  command: "Command",
  cmd: "Command",
  meta: "Command",
  super: "Command",
  control: "Control",
  ctrl: "Control",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
};

const KEY_MODIFIERS: Record<string, Modifier> = {
  meta: "Command",
  command: "Command",
  cmd: "Command",
  os: "Command",
  control: "Control",
  ctrl: "Control",
  alt: "Alt",
  option: "Alt",
  shift: "Shift",
};

/** The modifier a part of a shortcut text names (any case), or null for a key. */
export function modifierOfPart(part: string): Modifier | null {
  return TEXT_MODIFIERS[part.trim().toLowerCase()] ?? null;
}

/** The modifier a pressed key is (by the browser's key name), or null. */
export function modifierOfKey(key: string): Modifier | null {
  return KEY_MODIFIERS[key.toLowerCase()] ?? null;
}

/** The parts of a shortcut text: split on "+", trimmed, empty parts dropped. */
export function shortcutParts(text: string): string[] {
  return text
    .split("+")
    .map((part) => part.trim())
    .filter((part) => part !== "");
}

/** At least one modifier and no key. */
export function isModifierOnly(text: string): boolean {
  const parts = shortcutParts(text);
  return parts.length > 0 && parts.every((part) => modifierOfPart(part) !== null);
}

/** Modifier-only shortcuts are allowed for dictation, and only on macOS and Windows. */
export function allowsModifierOnly(kind: ShortcutKind, os: DesktopOs): boolean {
  return kind === "voice" && (os === "macOS" || os === "Windows");
}

export const SHORTCUT_TEXTS = {
  empty: "Shortcut cannot be empty.",
  noModifier: "Shortcut must include at least one modifier.",
  modifierMissing: "Shortcut must include a modifier (Cmd/Ctrl/Alt/Shift).",
  endsWithModifier: "Shortcut must end with a non-modifier key (for example: Cmd+Alt+D).",
  sameAsOther: "Video and dictation shortcuts must be different.",
  tabMovesFocus: "Tab and Shift+Tab move between controls, so they cannot be a shortcut.",
} as const;

/** Tab alone or with Shift alone: the keys that move between controls. */
function isTabKeys(parts: readonly string[]): boolean {
  const last = parts[parts.length - 1];
  return last !== undefined && last.toLowerCase() === "tab" && parts.slice(0, -1).every((part) => modifierOfPart(part) === "Shift");
}

/** Null when the shortcut text is acceptable, else the reason. */
export function validateShortcut(text: string, modifierOnlyAllowed: boolean): string | null {
  const parts = shortcutParts(text.trim());
  if (parts.length === 0) return SHORTCUT_TEXTS.empty;
  if (parts.length === 1) {
    return modifierOnlyAllowed && modifierOfPart(parts[0]) !== null ? null : SHORTCUT_TEXTS.noModifier;
  }
  const leading = parts.slice(0, -1);
  if (!leading.some((part) => modifierOfPart(part) !== null)) return SHORTCUT_TEXTS.modifierMissing;
  if (modifierOfPart(parts[parts.length - 1]) !== null && !modifierOnlyAllowed) return SHORTCUT_TEXTS.endsWithModifier;
  if (isTabKeys(parts)) return SHORTCUT_TEXTS.tabMovesFocus;
  return null;
}

/** The shortcut's parts as key caps: "Command" as "Cmd", "Control" as "Ctrl". */
export function keyCaps(text: string): string[] {
  return shortcutParts(text).map((part) => (part === "Command" ? "Cmd" : part === "Control" ? "Ctrl" : part));
}

export interface KeyLike {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const ARROWS: Record<string, string> = { ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right" };

/** The name a key press contributes to a shortcut, or null for a modifier key. */
export function keyNameOf(key: string): string | null {
  if (modifierOfKey(key) !== null || key === "AltGraph") return null;
  if (key === " " || key === "Spacebar") return "Space";
  if (ARROWS[key]) return ARROWS[key];
  if (key === "+") return "Plus";
  if ([...key].length === 1 || /^f\d{1,2}$/i.test(key)) return key.toUpperCase();
  return key;
}

export interface Combination {
  /** The parts joined by "+", as the field shows them. */
  text: string;
  /** True when the combination ends with a key (not only modifiers). */
  hasKey: boolean;
}

/** A press of Tab or Shift+Tab: it moves the focus, whatever has it. */
export function movesFocus(event: KeyLike): boolean {
  return event.key === "Tab" && !event.metaKey && !event.ctrlKey && !event.altKey;
}

/** The combination of a key press: held modifiers in a fixed order, then the key. */
export function combinationOf(event: KeyLike): Combination {
  const parts: string[] = [];
  if (event.metaKey) parts.push("Command");
  if (event.ctrlKey) parts.push("Control");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  const name = keyNameOf(event.key);
  if (name !== null) parts.push(name);
  return { text: parts.join("+"), hasKey: name !== null };
}

/** True when the press is one of a modifier-only shortcut's own modifiers, with exactly those held. */
export function pressMatchesModifierShortcut(event: KeyLike, shortcut: string): boolean {
  const wanted = new Set(shortcutParts(shortcut).map(modifierOfPart));
  if (wanted.has(null) || wanted.size === 0) return false;
  const held = new Set<Modifier>();
  if (event.metaKey) held.add("Command");
  if (event.ctrlKey) held.add("Control");
  if (event.altKey) held.add("Alt");
  if (event.shiftKey) held.add("Shift");
  const pressed = modifierOfKey(event.key);
  if (pressed === null || !wanted.has(pressed)) return false;
  return held.size === wanted.size && [...held].every((modifier) => wanted.has(modifier));
}

/** The status text of a failed registration of `shortcut`, from the failure's text. */
export function registrationFailureText(shortcut: string, failureText: string): string {
  const lower = failureText.toLowerCase();
  if (lower.includes("already") || lower.includes("registered") || lower.includes("in use")) {
    return `Shortcut ${shortcut} is already in use by another app or by the OS.`;
  }
  return `Could not register shortcut ${shortcut}: ${failureText}`;
}

/** True when the voice shortcut's error asks for the Accessibility permission. */
export function needsAccessibility(error: string | null | undefined): boolean {
  return typeof error === "string" && error.toLowerCase().includes("accessibility permission");
}
