import { Button } from "@/components/ui";
import { useShell } from "@/shell/ShellContext";
import { useSettingsState } from "./SettingsProvider";

/** The header's way into Settings while a shortcut could not be registered. */
export function FixShortcutsButton() {
  const { setActiveView } = useShell();
  const { showShortcutHelp } = useSettingsState();
  if (!showShortcutHelp) return null;
  return (
    <Button variant="accent" size="sm" onClick={() => setActiveView("settings")}>
      Fix Shortcuts
    </Button>
  );
}
