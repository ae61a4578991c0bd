import type { ReactNode } from "react";
import { DictationButton } from "@/dictation/DictationButton";
import { DiskSpaceBadge, RecordingControls } from "@/recording/RecordingControls";
import { FixShortcutsButton } from "@/views/settings/FixShortcutsButton";

/**
 * The header's controls beside the sign-in badge: the low-disk badge, "Fix Shortcuts", the
 * screen-recording button (with "Cancel" while recording) and the dictation button. Each
 * feature adds its control here, in that order.
 */
export function HeaderActions({ signInBadge }: { signInBadge: ReactNode }) {
  return (
    <div className="flex items-center gap-2">
      <DiskSpaceBadge />
      {signInBadge}
      <FixShortcutsButton />
      <RecordingControls />
      <DictationButton />
    </div>
  );
}
