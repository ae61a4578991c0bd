import { describe, expect, it } from "vitest";
import {
  allowsModifierOnly,
  combinationOf,
  desktopOs,
  isModifierOnly,
  keyCaps,
  movesFocus,
  pressMatchesModifierShortcut,
  registrationFailureText,
  SHORTCUT_TEXTS,
  validateShortcut,
  type KeyLike,
  type ShortcutKind,
} from "@/views/settings/shortcuts";

describe("desktop system from the platform text", () => {
  it.each([
    ["MacIntel", "macOS"],
    ["Win32", "Windows"],
    ["Linux x86_64", "Linux"],
    ["", "Unknown"],
    ["FreeBSD amd64", "Unknown"],
  ])("%j is %s", (platform, os) => {
    expect(desktopOs(platform)).toBe(os);
  });
});

describe("shortcut validation", () => {
  // [shortcut, kind, platform, reason or null when accepted]
  it.each<[string, ShortcutKind, string, string | null]>([
    ["", "video", "MacIntel", SHORTCUT_TEXTS.empty],
    [" + + ", "voice", "MacIntel", SHORTCUT_TEXTS.empty],
    ["Command", "voice", "MacIntel", null],
    ["Command", "video", "MacIntel", SHORTCUT_TEXTS.noModifier],
    ["Control", "voice", "Linux x86_64", SHORTCUT_TEXTS.noModifier],
    ["Alt", "voice", "Win32", null],
    ["K", "voice", "MacIntel", SHORTCUT_TEXTS.noModifier],
    ["K+L", "video", "MacIntel", SHORTCUT_TEXTS.modifierMissing],
    ["Command+Shift", "voice", "MacIntel", null],
    ["Command+Shift", "video", "MacIntel", SHORTCUT_TEXTS.endsWithModifier],
    ["Control+Shift", "voice", "Linux x86_64", SHORTCUT_TEXTS.endsWithModifier],
    ["Command+Shift+K", "video", "MacIntel", null],
    [" Control + Shift + D ", "voice", "Linux x86_64", null],
    ["ctrl+alt+F12", "video", "Linux x86_64", null],
    // The keys that move between controls are never a shortcut; Tab with another modifier is.
    ["Shift+Tab", "voice", "MacIntel", SHORTCUT_TEXTS.tabMovesFocus],
    [" shift + TAB ", "video", "Linux x86_64", SHORTCUT_TEXTS.tabMovesFocus],
    ["Tab", "voice", "MacIntel", SHORTCUT_TEXTS.noModifier],
    ["Control+Tab", "video", "Linux x86_64", null],
    ["Alt+Shift+Tab", "voice", "Win32", null],
  ])("%j for %s on %s", (shortcut, kind, platform, reason) => {
    expect(validateShortcut(shortcut, allowsModifierOnly(kind, desktopOs(platform)))).toBe(reason);
  });

  it("names the six refusals", () => {
    expect(Object.values(SHORTCUT_TEXTS)).toEqual([
      "Shortcut cannot be empty.",
      "Shortcut must include at least one modifier.",
      "Shortcut must include a modifier (Cmd/Ctrl/Alt/Shift).",
      "Shortcut must end with a non-modifier key (for example: Cmd+Alt+D).",
      "Video and dictation shortcuts must be different.",
      "Tab and Shift+Tab move between controls, so they cannot be a shortcut.",
    ]);
  });

  it.each([
    ["Command", true],
    ["cmd+Option", true],
    ["super+shift", true],
    ["Command+Shift+D", false],
    ["", false],
  ])("%j is modifier-only: %s", (shortcut, expected) => {
    expect(isModifierOnly(shortcut)).toBe(expected);
  });

  it("shows Command and Control as Cmd and Ctrl key caps", () => {
    expect(keyCaps("Command+Control+Alt+Shift+K")).toEqual(["Cmd", "Ctrl", "Alt", "Shift", "K"]);
  });
});

describe("capture key mapping", () => {
  const press = (key: string, held: Partial<KeyLike> = {}): KeyLike => ({
    key,
    metaKey: false,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...held,
  });
  it.each<[KeyLike, string, boolean]>([
    [press("k", { metaKey: true, shiftKey: true }), "Command+Shift+K", true],
    [press("K", { shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }), "Command+Control+Alt+Shift+K", true],
    [press(" ", { ctrlKey: true }), "Control+Space", true],
    [press("ArrowUp", { altKey: true }), "Alt+Up", true],
    [press("ArrowDown", { altKey: true }), "Alt+Down", true],
    [press("ArrowLeft", { altKey: true }), "Alt+Left", true],
    [press("ArrowRight", { altKey: true }), "Alt+Right", true],
    [press("+", { ctrlKey: true }), "Control+Plus", true],
    [press("f5", { ctrlKey: true }), "Control+F5", true],
    [press("F12", { shiftKey: true }), "Shift+F12", true],
    [press("Enter", { ctrlKey: true }), "Control+Enter", true],
    [press("Meta", { metaKey: true }), "Command", false],
    [press("Shift", { metaKey: true, shiftKey: true }), "Command+Shift", false],
    [press("Control", { ctrlKey: true }), "Control", false],
    [press("Alt", { altKey: true }), "Alt", false],
  ])("%j gives %s", (event, text, hasKey) => {
    expect(combinationOf(event)).toEqual({ text, hasKey });
  });

  it.each<[KeyLike, boolean]>([
    [press("Tab"), true],
    [press("Tab", { shiftKey: true }), true],
    [press("Tab", { ctrlKey: true }), false],
    [press("Tab", { altKey: true, shiftKey: true }), false],
    [press("Tab", { metaKey: true }), false],
    [press("t", { shiftKey: true }), false],
  ])("%j moves the focus: %s", (event, moves) => {
    expect(movesFocus(event)).toBe(moves);
  });

  it("recognises a press of a modifier-only shortcut by exactly its modifiers", () => {
    expect(pressMatchesModifierShortcut(press("Meta", { metaKey: true }), "Command")).toBe(true);
    expect(pressMatchesModifierShortcut(press("Shift", { metaKey: true, shiftKey: true }), "Cmd+Shift")).toBe(true);
    expect(pressMatchesModifierShortcut(press("Shift", { metaKey: true, shiftKey: true }), "Command")).toBe(false);
    expect(pressMatchesModifierShortcut(press("d", { metaKey: true }), "Command")).toBe(false);
    expect(pressMatchesModifierShortcut(press("Meta", { metaKey: true }), "Command+D")).toBe(false);
  });
});

describe("registration failure texts", () => {
  it.each([
    ["HotKey already registered", "Shortcut Control+Shift+R is already in use by another app or by the OS."],
    ["The key is IN USE", "Shortcut Control+Shift+R is already in use by another app or by the OS."],
    ["Unsupported key: Foo", "Could not register shortcut Control+Shift+R: Unsupported key: Foo"],
  ])("%j", (failure, text) => {
    expect(registrationFailureText("Control+Shift+R", failure)).toBe(text);
  });
});
