import type { ReactNode } from "react";
import { DictationButton } from "@/dictation/DictationButton";
import { DiskSpaceBadge, RecordingControls } from "@/recording/RecordingControls";
import { FixShortcutsButton } from "@/views/settings/FixShortcutsButton";

/**
 * The header's controls: the low-disk badge, the sign-in badge, "Fix Shortcuts", then the
 * screen-recording button (with "Cancel" before it while recording) and the dictation button.
 * Each feature adds its control here, in that order.
 *
 * The buttons are one group that never wraps and stands in the top right corner, so a control
 * that appears while a recording or a dictation runs moves only those before it.
 *
 * From the medium layout up the controls share the title's row, which wraps in reverse: when it
 * cannot hold everything, the badges and "Fix Shortcuts" go to a line under the buttons instead of
 * pushing the buttons down or out of the window. Below it (the header is then a grid, see
 * AppShell) the badges and "Fix Shortcuts" stand beside the title and the buttons have the row
 * under it to themselves, so the wider buttons of a running recording never push a badge onto a
 * line of its own.
 */
export function HeaderActions({ signInBadge }: { signInBadge: ReactNode }) {
  return (
    <div className="contents md:mt-1.5 md:flex md:flex-wrap-reverse md:items-center md:justify-end md:gap-2" data-testid="header-actions">
      <div className="col-start-2 row-start-1 flex flex-wrap items-center justify-end gap-2 self-start md:contents" data-testid="header-badges">
        <DiskSpaceBadge />
        {signInBadge}
        <FixShortcutsButton />
      </div>
      <div className="col-span-2 row-start-2 flex shrink-0 items-center justify-end gap-2 md:col-auto" data-testid="header-buttons">
        <RecordingControls />
        <DictationButton />
      </div>
    </div>
  );
}
