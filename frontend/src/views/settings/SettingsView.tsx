/** The Settings view's place in the shell; its content is built in this folder. */
export function SettingsView() {
  return <section aria-label="Settings" data-view="settings" className="flex flex-col gap-6" />;
}
