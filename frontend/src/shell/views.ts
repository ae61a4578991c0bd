// The four views of the shell. Each view lives in a module of its own under src/views/ and reads
// what it needs through useShell(); the shell only knows this table.
import { CreditCard, Mic, Settings, Video, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import type { ViewId } from "@/state/stored-state";
import { AccountView } from "@/views/account/AccountView";
import { SettingsView } from "@/views/settings/SettingsView";
import { StudioView } from "@/views/studio/StudioView";
import { VoiceView } from "@/views/voice/VoiceView";

export interface ViewDefinition {
  id: ViewId;
  label: string;
  title: string;
  subtitle: string;
  section: "Workspace" | "System";
  Icon: LucideIcon;
  Component: ComponentType;
}

export const VIEWS: readonly ViewDefinition[] = [
  { id: "studio", label: "Studio", title: "Studio", subtitle: "Screen recording analysis", section: "Workspace", Icon: Video, Component: StudioView },
  { id: "voice", label: "Voice", title: "Voice", subtitle: "Voice dictation & transcription", section: "Workspace", Icon: Mic, Component: VoiceView },
  { id: "account", label: "Account", title: "Account", subtitle: "Billing & subscription", section: "System", Icon: CreditCard, Component: AccountView },
  { id: "settings", label: "Settings", title: "Settings", subtitle: "Preferences & shortcuts", section: "System", Icon: Settings, Component: SettingsView },
];

export function viewDefinition(id: ViewId): ViewDefinition {
  return VIEWS.find((view) => view.id === id) ?? VIEWS[0];
}
