import type { ReactNode } from "react";
import { BillingProvider } from "@/views/account/BillingProvider";
import { SettingsProvider } from "@/views/settings/SettingsProvider";
import { DictationProvider } from "./DictationProvider";

/**
 * The shell-wide state of dictation, the shortcut registration with the connection card, and
 * billing; it lives inside the shell's context and around its header and views.
 */
export function ShellFeatureProviders({ children }: { children?: ReactNode }) {
  return (
    <DictationProvider>
      <SettingsProvider>
        <BillingProvider>{children}</BillingProvider>
      </SettingsProvider>
    </DictationProvider>
  );
}
