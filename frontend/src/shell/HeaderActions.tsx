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
 * that appears while a recording or a dictation runs moves only those before it. The row wraps
 * in reverse: when the title's row cannot hold everything, the badges and "Fix Shortcuts" go to
 * a line under the buttons instead of pushing the buttons down or out of the window.
 */
export function HeaderActions({ signInBadge }: { signInBadge: ReactNode }) {
  return (
    <div className="flex flex-wrap-reverse items-center justify-end gap-2 md:mt-1.5" data-testid="header-actions">
      <DiskSpaceBadge />
      {signInBadge}
      <FixShortcutsButton />
      <div className="flex shrink-0 items-center gap-2" data-testid="header-buttons">
        <RecordingControls />
        <DictationButton />
      </div>
    </div>
  );
}
