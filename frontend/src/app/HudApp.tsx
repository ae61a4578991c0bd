/** The "hud" window's page: only the recording panel, on a transparent background. */
export function HudApp() {
  return <div data-testid="hud-root" className="h-full w-full" />;
}
