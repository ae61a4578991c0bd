import type { ReactNode } from "react";
import { DictationButton } from "@/dictation/DictationButton";
import { DiskSpaceBadge, RecordingControls } from "@/recording/RecordingControls";
import { FixShortcutsButton } from "@/views/settings/FixShortcutsButton";

/**
 * The header's controls beside the sign-in badge: the low-disk badge, "Fix Shortcuts", the
 * screen-recording button (with "Cancel" before it while recording) and the dictation button.
 * Each feature adds its control here, in that order. They are aligned right and never wrap, so a
 * control that appears moves only those before it.
 */
export function HeaderActions({ signInBadge }: { signInBadge: ReactNode }) {
  return (
    <div className="flex shrink-0 items-center justify-end gap-2 sm:mt-1.5" data-testid="header-actions">
      <DiskSpaceBadge />
      {signInBadge}
      <FixShortcutsButton />
      <RecordingControls />
      <DictationButton />
    </div>
  );
}
