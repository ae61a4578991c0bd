import { RecordingHud } from "@/recording/RecordingHud";

/** The "hud" window's page: only the recording panel, on a transparent background. */
export function HudApp() {
  return <RecordingHud />;
}
