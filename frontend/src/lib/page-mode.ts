export type PageMode = "hud" | "main";

export const HUD_MODE_CLASS = "hud-mode";

/** "hud" only for the exact fragment "#hud". */
export function pageModeFromHash(hash: string): PageMode {
  return hash === "#hud" ? "hud" : "main";
}

export function wantsAutomationBridge(hash: string): boolean {
  return hash.includes("e2e-bridge");
}

/** Puts "hud-mode" on html, body and #root in hud mode and takes it off otherwise. */
export function applyPageMode(doc: Document, mode: PageMode): void {
  const targets = [doc.documentElement, doc.body, doc.getElementById("root")];
  for (const element of targets) element?.classList.toggle(HUD_MODE_CLASS, mode === "hud");
}
