import { ChevronDown, Keyboard } from "lucide-react";
import { useEffect, useState } from "react";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Collapsible,
  CollapsibleContent,
  CollapsibleTrigger,
  Input,
  Label,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Slider,
  Switch,
  Textarea,
} from "@/components/ui";
import { REFINEMENT_MODELS, refinementModelFor } from "@/dictation/transcript";
import { EU_SERVER_URL } from "@/lib/servers";
import { cn } from "@/lib/utils";
import { invoke } from "@/native";
import { useShell } from "@/shell/ShellContext";
import { normalizeFrameRate, type VideoQualityMode } from "@/state/stored-state";
import { ShortcutCaptureInput } from "./ShortcutCaptureInput";
import { useSettingsState, type ShortcutStatus } from "./SettingsProvider";
import { keyCaps, type DesktopOs, type ShortcutKind } from "./shortcuts";

const QUALITY_MODES: ReadonlyArray<{ value: VideoQualityMode; label: string }> = [
  { value: "low", label: "Low (smaller files)" },
  { value: "balanced", label: "Balanced" },
  { value: "high", label: "High (best clarity)" },
];

function openSystemSettings(section: string) {
  try {
    invoke("open_system_settings_section_command", { section }).catch((error: unknown) =>
      console.error("Failed to open system settings section", error),
    );
  } catch (error) {
    console.error("Failed to open system settings section", error);
  }
}

export function KeyCaps({ shortcut, className }: { shortcut: string; className?: string }) {
  return (
    <span className={cn("flex flex-wrap items-center gap-1", className)} data-testid="key-caps">
      {keyCaps(shortcut).map((cap, index) => (
        <kbd key={`${cap}-${index}`} className="rounded border bg-muted px-1.5 py-0.5 font-mono text-xs">
          {cap}
        </kbd>
      ))}
    </span>
  );
}

function StatusBadge({ status }: { status: ShortcutStatus }) {
  if (status.registered === null) return <Badge variant="secondary">Checking</Badge>;
  if (status.registered) return <Badge variant="success">Ready</Badge>;
  return <Badge variant="warning">Issue</Badge>;
}

function SwitchRow(props: { id: string; label: string; description?: string; checked: boolean; onChange(checked: boolean): void }) {
  return (
    <div className="flex items-start justify-between gap-4">
      <div className="flex flex-col gap-1">
        <Label htmlFor={props.id}>{props.label}</Label>
        {props.description ? <p className="text-xs text-muted-foreground">{props.description}</p> : null}
      </div>
      <Switch id={props.id} checked={props.checked} onCheckedChange={props.onChange} />
    </div>
  );
}

const HELP: Record<DesktopOs, { lines: string[]; links: Array<{ label: string; section: string }> }> = {
  macOS: {
    lines: [
      "Keep Vantrel running (it can be in the tray/background).",
      "If the shortcut does not trigger, check System Settings > Keyboard > Keyboard Shortcuts for conflicts.",
      "If you use auto-paste, grant Accessibility permission in System Settings > Privacy & Security > Accessibility.",
    ],
    links: [
      { label: "Keyboard Shortcuts", section: "macos_keyboard_shortcuts" },
      { label: "Accessibility", section: "macos_privacy_accessibility" },
    ],
  },
  Windows: {
    lines: [
      "Keep Vantrel running (it can be minimized to tray).",
      "If the shortcut does not trigger, check for conflicts with PowerToys or other global hotkey tools.",
      "If capture fails later, verify microphone/screen privacy settings in Windows Settings.",
    ],
    links: [
      { label: "Keyboard", section: "windows_keyboard" },
      { label: "Microphone Privacy", section: "windows_privacy_microphone" },
      { label: "Screen Capture Privacy", section: "windows_privacy_screen_capture" },
    ],
  },
  Linux: {
    lines: ["Keep Vantrel running in the background/tray.", "Check for global hotkey conflicts with other apps and desktop environment shortcuts."],
    links: [],
  },
  Unknown: {
    lines: ["Keep Vantrel running in the background/tray.", "Check for global hotkey conflicts with other apps and desktop environment shortcuts."],
    links: [],
  },
};

function ShortcutHelp({ os }: { os: DesktopOs }) {
  const help = HELP[os];
  return (
    <div role="region" aria-label="Shortcut setup help" className="flex flex-col gap-3 rounded-lg border border-warning/60 bg-warning/10 p-4 text-sm">
      <p className="font-medium">Shortcut setup help ({os})</p>
      <ol className="list-decimal space-y-1 pl-5">
        {help.lines.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ol>
      {help.links.length > 0 ? (
        <div className="flex flex-wrap gap-2">
          {help.links.map((link) => (
            <Button key={link.section} variant="outline" size="sm" onClick={() => openSystemSettings(link.section)}>
              {link.label}
            </Button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function ShortcutPanel({ kind, title }: { kind: ShortcutKind; title: string }) {
  const { stored } = useShell();
  const settings = useSettingsState();
  const status = settings.statuses[kind];
  const value = kind === "video" ? stored.shortcutPreferences.videoShortcut : stored.shortcutPreferences.voiceShortcut;
  return (
    <div className="flex flex-col gap-3 rounded-lg border p-4" data-testid={`shortcut-${kind}`}>
      <div className="flex items-center justify-between gap-2">
        <Label htmlFor={`shortcut-${kind}-field`}>{title}</Label>
        <StatusBadge status={status} />
      </div>
      <ShortcutCaptureInput
        id={`shortcut-${kind}-field`}
        label={title}
        value={value}
        onCommit={(text) => settings.commitShortcut(kind, text)}
        onCapturingChange={settings.setCapturingShortcut}
      />
      <KeyCaps shortcut={value} />
      {status.error ? <p className="text-xs text-warning-foreground">{status.error}</p> : null}
    </div>
  );
}

/** Language code: what is typed stays in the field; the stored value is never empty. */
function LanguageField() {
  const { stored, setStored } = useShell();
  const storedCode = stored.voicePreferences.languageCode;
  const [text, setText] = useState(storedCode);
  useEffect(() => {
    setText((current) => ((current.trim() || "en") === storedCode ? current : storedCode));
  }, [storedCode]);
  return (
    <div className="flex flex-col gap-2">
      <Label htmlFor="settings-language">Language code</Label>
      <Input
        id="settings-language"
        placeholder="en"
        value={text}
        onChange={(event) => {
          const next = event.target.value;
          setText(next);
          const languageCode = next.trim() || "en";
          setStored((s) => ({ ...s, voicePreferences: { ...s.voicePreferences, languageCode } }));
        }}
      />
    </div>
  );
}

export function SettingsView() {
  const { stored, setStored, transcriptionModel } = useShell();
  const settings = useSettingsState();
  const prefs = stored.preferences;
  const voice = stored.voicePreferences;
  const setPreferences = (patch: Partial<typeof prefs>) => setStored((s) => ({ ...s, preferences: { ...s.preferences, ...patch } }));
  const setVoice = (patch: Partial<typeof voice>) => setStored((s) => ({ ...s, voicePreferences: { ...s.voicePreferences, ...patch } }));

  return (
    <section aria-label="Settings" data-view="settings" className="flex flex-col gap-6">
      <Card>
        <CardHeader>
          <CardTitle>Recording Preferences</CardTitle>
          <CardDescription>Defaults used by top-bar and shortcut recording actions.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-5">
          <SwitchRow
            id="settings-record-audio"
            label="Record microphone audio"
            description="Include microphone input with screen capture."
            checked={prefs.recordAudio}
            onChange={(recordAudio) => setPreferences({ recordAudio })}
          />
          <div className="flex flex-col gap-2">
            <Label>Video quality mode</Label>
            <Select value={prefs.videoQualityMode} onValueChange={(mode) => setPreferences({ videoQualityMode: mode as VideoQualityMode })}>
              <SelectTrigger aria-label="Video quality mode">
                <SelectValue placeholder="Select quality mode" />
              </SelectTrigger>
              <SelectContent>
                {QUALITY_MODES.map((mode) => (
                  <SelectItem key={mode.value} value={mode.value}>
                    {mode.label}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
            <p className="text-xs text-muted-foreground">Controls capture resolution and encoder bitrate for new recordings.</p>
          </div>
          <div className="flex flex-col gap-2">
            <div className="flex items-center justify-between">
              <Label>Frame rate (FPS)</Label>
              <span className="text-sm font-medium" data-testid="frame-rate-value">
                {prefs.frameRate}
              </span>
            </div>
            <Slider
              aria-label="Frame rate (FPS)"
              min={1}
              max={20}
              step={0.5}
              value={[prefs.frameRate]}
              onValueChange={([rate]) => setPreferences({ frameRate: normalizeFrameRate(rate) })}
            />
            <div className="flex justify-between text-xs text-muted-foreground">
              <span>1 FPS</span>
              <span>20 FPS</span>
            </div>
          </div>
          <SwitchRow
            id="settings-auto-run"
            label="Auto-run after stop"
            description="Automatically process a new recording when capture stops."
            checked={stored.autoProcessOnStop}
            onChange={(autoProcessOnStop) => setStored((s) => ({ ...s, autoProcessOnStop }))}
          />
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle className="flex items-center gap-2">
            <Keyboard aria-hidden className="size-5" />
            Global Shortcuts
          </CardTitle>
          <CardDescription>Trigger Vantrel actions while the app is in the background.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <div className="grid gap-4 md:grid-cols-2">
            <ShortcutPanel kind="video" title="Video record toggle" />
            <ShortcutPanel kind="voice" title="Dictation shortcut (toggle; hold for modifier-only)" />
          </div>
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" disabled={settings.connectionBusy} onClick={settings.reregisterShortcuts}>
              Re-register Shortcuts
            </Button>
            <Button variant="outline" disabled={settings.connectionBusy} onClick={settings.resetShortcuts}>
              Reset to Defaults
            </Button>
            {settings.showShortcutHelp ? (
              <Button variant="ghost" onClick={settings.dismissShortcutHelp}>
                Dismiss Help
              </Button>
            ) : null}
          </div>
          {settings.showShortcutHelp ? <ShortcutHelp os={settings.os} /> : null}
          <p className="text-xs text-muted-foreground">Works while Vantrel is in the background.</p>
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Dictation &amp; Refinement</CardTitle>
          <CardDescription>Global defaults for voice transcription and transcript refinement.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-5">
          <LanguageField />
          <div className="flex flex-col gap-2">
            <Label htmlFor="settings-vocabulary">Vocabulary hints</Label>
            <Textarea
              id="settings-vocabulary"
              rows={4}
              placeholder="Names, product terms, acronyms, domain words."
              value={voice.vocabularyHints ?? ""}
              onChange={(event) => setVoice({ vocabularyHints: event.target.value })}
            />
          </div>
          <SwitchRow
            id="settings-auto-paste"
            label="Auto-paste transcript into the currently focused input"
            checked={voice.autoPaste === true}
            onChange={(autoPaste) => setVoice({ autoPaste })}
          />
          <div className="flex flex-col gap-3">
            <p className="text-sm font-medium">Models</p>
            <div className="flex flex-col gap-2">
              <Label htmlFor="settings-transcription-model">Transcription model (fixed)</Label>
              <Input id="settings-transcription-model" readOnly value={voice.transcriptionModel ?? transcriptionModel} />
            </div>
            <div className="flex flex-col gap-2">
              <Label>Refinement model</Label>
              <Select value={refinementModelFor(voice.refinementModel)} onValueChange={(refinementModel) => setVoice({ refinementModel })}>
                <SelectTrigger aria-label="Refinement model">
                  <SelectValue placeholder="Select model" />
                </SelectTrigger>
                <SelectContent>
                  {REFINEMENT_MODELS.map((model) => (
                    <SelectItem key={model} value={model}>
                      {model}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
              <p className="text-xs text-muted-foreground">GPT-5.2 series only.</p>
            </div>
          </div>
        </CardContent>
      </Card>

      <Collapsible open={settings.serverAdvancedOpen} onOpenChange={settings.setServerAdvancedOpen} asChild>
        <Card>
          <CollapsibleTrigger className="flex w-full cursor-pointer items-center justify-between gap-2 p-6 text-left">
            <span className="font-heading text-lg leading-none font-semibold">Server Connection</span>
            <span className="flex items-center gap-2">
              <Badge variant="outline">Advanced</Badge>
              <ChevronDown aria-hidden className={cn("size-4", settings.serverAdvancedOpen && "rotate-180")} />
            </span>
          </CollapsibleTrigger>
          <CollapsibleContent>
            <CardContent className="flex flex-col gap-4">
              <div className="flex flex-col gap-2">
                <Label htmlFor="settings-server-url">Server URL</Label>
                <Input
                  id="settings-server-url"
                  placeholder={EU_SERVER_URL}
                  value={settings.serverDraft}
                  onChange={(event) => settings.setServerDraft(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" && !settings.connectionBusy) void settings.applyServerUrl(settings.serverDraft);
                  }}
                />
              </div>
              <div className="flex flex-wrap gap-2">
                <Button isLoading={settings.connectionBusy} onClick={() => void settings.applyServerUrl(settings.serverDraft)}>
                  Apply URL
                </Button>
                <Button variant="outline" disabled={settings.connectionBusy} onClick={() => void settings.refreshRegions()}>
                  Refresh Regions
                </Button>
              </div>
              {settings.regions.length > 0 ? (
                <div className="flex flex-col gap-2">
                  <Label>Quick region switch</Label>
                  <Select value="" disabled={settings.connectionBusy} onValueChange={(url) => void settings.applyServerUrl(url)}>
                    <SelectTrigger aria-label="Quick region switch">
                      <SelectValue placeholder="Select a region" />
                    </SelectTrigger>
                    <SelectContent>
                      {settings.regions.map((region) => (
                        <SelectItem key={region.url} value={region.url}>
                          {region.label}
                        </SelectItem>
                      ))}
                    </SelectContent>
                  </Select>
                </div>
              ) : null}
              {settings.connectionStatus ? (
                <p role="status" className="text-sm text-muted-foreground" data-testid="connection-status">
                  {settings.connectionStatus}
                </p>
              ) : null}
            </CardContent>
          </CollapsibleContent>
        </Card>
      </Collapsible>
    </section>
  );
}
