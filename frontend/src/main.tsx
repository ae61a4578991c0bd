import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installE2EBridge } from "@/lib/e2e-bridge";
import { lazyComponent } from "@/lib/lazy-component";
import { applyPageMode, pageModeFromHash, wantsAutomationBridge } from "@/lib/page-mode";
import { invoke } from "@/native";
import "@/styles/index.css";

// Each window's page is a chunk of its own, loaded for the window that shows it: the "hud"
// window never loads the main window's gate and shell, nor the main window the recording panel.
const HudApp = lazyComponent(() => import("@/app/HudApp").then((m) => m.HudApp));
const MainApp = lazyComponent(() => import("@/app/MainApp").then((m) => m.MainApp));

const mode = pageModeFromHash(window.location.hash);
applyPageMode(document, mode);

if (mode === "main" && wantsAutomationBridge(window.location.hash)) {
  installE2EBridge(window, invoke);
}

const root = document.getElementById("root");
if (root) {
  const App = mode === "hud" ? HudApp : MainApp;
  // The chunk is asked for before React starts, so it loads while React sets up the root.
  void App.preload().catch(() => {});
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
