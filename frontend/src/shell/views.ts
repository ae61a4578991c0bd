// The four views of the shell. Each view lives in a module of its own under src/views/ and reads
// what it needs through useShell(); the shell only knows this table. A view's code is a chunk of
// its own, loaded when the view is first shown.
import { CreditCard, Mic, Settings, Video, type LucideIcon } from "lucide-react";
import { lazyComponent, type LazyComponent } from "@/lib/lazy-component";
import type { ViewId } from "@/state/stored-state";

const StudioView = lazyComponent(() => import("@/views/studio/StudioView").then((m) => m.StudioView));
const VoiceView = lazyComponent(() => import("@/views/voice/VoiceView").then((m) => m.VoiceView));
const AccountView = lazyComponent(() => import("@/views/account/AccountView").then((m) => m.AccountView));
const SettingsView = lazyComponent(() => import("@/views/settings/SettingsView").then((m) => m.SettingsView));

export interface ViewDefinition {
  id: ViewId;
  label: string;
  title: string;
  subtitle: string;
  section: "Workspace" | "System";
  Icon: LucideIcon;
  Component: LazyComponent<object>;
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
