import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { HudApp } from "@/app/HudApp";
import { MainApp } from "@/app/MainApp";
import { installE2EBridge } from "@/lib/e2e-bridge";
import { applyPageMode, pageModeFromHash, wantsAutomationBridge } from "@/lib/page-mode";
import { invoke } from "@/native";
import "@/styles/index.css";

const mode = pageModeFromHash(window.location.hash);
applyPageMode(document, mode);

if (mode === "main" && wantsAutomationBridge(window.location.hash)) {
  installE2EBridge(window, invoke);
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(<StrictMode>{mode === "hud" ? <HudApp /> : <MainApp />}</StrictMode>);
}
