import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MainApp } from "@/app/MainApp";
import { installE2EBridge } from "@/lib/e2e-bridge";
import { lazyComponent } from "@/lib/lazy-component";
import { applyPageMode, pageModeFromHash, wantsAutomationBridge } from "@/lib/page-mode";
import { invoke } from "@/native";
import "@/styles/index.css";

// The main window's start gate comes with the entry script, so it renders as soon as the script
// runs (its shell and views are chunks of their own, loaded when shown); the "hud" window's
// recording panel is a chunk of its own that the main window never loads.
const HudApp = lazyComponent(() => import("@/app/HudApp").then((m) => m.HudApp));

const mode = pageModeFromHash(window.location.hash);
applyPageMode(document, mode);

if (mode === "main" && wantsAutomationBridge(window.location.hash)) {
  installE2EBridge(window, invoke);
}

const root = document.getElementById("root");
if (root) {
  // The panel's chunk is asked for before React starts, so it loads while React sets up the root.
  if (mode === "hud") void HudApp.preload().catch(() => {});
  createRoot(root).render(<StrictMode>{mode === "hud" ? <HudApp /> : <MainApp />}</StrictMode>);
}
