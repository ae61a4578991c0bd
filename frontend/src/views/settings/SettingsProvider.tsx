// What the shell keeps for the Settings view across view changes: the global shortcuts' native
// registration (kept in step with the stored values), the capture flag, the help box, the video
// shortcut's action, and the server connection card's state.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { failureText } from "@/dictation/transcript";
import { useDictation } from "@/dictation/DictationProvider";
import { trimServerUrl } from "@/lib/servers";
import { invoke, listen } from "@/native";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import { useShell } from "@/shell/ShellContext";
import { defaultShortcutPreferences, normalizeFrameRate } from "@/state/stored-state";
import {
  allowsModifierOnly,
  desktopOs,
  isModifierOnly,
  needsAccessibility,
  pressMatchesModifierShortcut,
  registrationFailureText,
  SHORTCUT_TEXTS,
  validateShortcut,
  type DesktopOs,
  type ShortcutKind,
} from "./shortcuts";

export const SHORTCUT_ACTION_EVENT = "native_shortcut_action_event";
/** A registration whose command answered late has run after all: what it registered. */
export const SHORTCUT_REGISTRATION_EVENT = "native_shortcut_registration_event";
export const VIDEO_TOGGLE_DEBOUNCE_MS = 250;
export const PERMISSION_REQUEST_GAP_MS = 800;
export const SHORTCUT_DEBUG_KEY = "vantrel.debug.shortcuts";

export interface ShortcutStatus {
  /** Null while the registration is being checked. */
  registered: boolean | null;
  error: string | null;
}

export interface ShortcutStatuses {
  video: ShortcutStatus;
  voice: ShortcutStatus;
}

export interface ServerRegion {
  label: string;
  url: string;
}

export type CommitOutcome = { ok: true } | { ok: false; error: string };

export interface SettingsState {
  os: DesktopOs;
  statuses: ShortcutStatuses;
  /** True when a status has an error and the help has not been dismissed. */
  showShortcutHelp: boolean;
  dismissShortcutHelp(): void;
  isCapturingShortcut: boolean;
  setCapturingShortcut(capturing: boolean): void;
  commitShortcut(kind: ShortcutKind, text: string): CommitOutcome;
  reregisterShortcuts(): void;
  resetShortcuts(): void;
  /** The server address being edited; the shown one changes only when it is applied. */
  serverDraft: string;
  setServerDraft(text: string): void;
  regions: ServerRegion[];
  connectionBusy: boolean;
  connectionStatus: string | null;
  serverAdvancedOpen: boolean;
  setServerAdvancedOpen(open: boolean): void;
  applyServerUrl(text: string): Promise<void>;
  refreshRegions(): Promise<void>;
}

const CHECKING: ShortcutStatus = { registered: null, error: null };
const NOT_REGISTERED: ShortcutStatus = { registered: false, error: null };

const SettingsContext = createContext<SettingsState | null>(null);

export function useSettingsState(): SettingsState {
  const context = useContext(SettingsContext);
  if (!context) throw new Error("useSettingsState must be used within the SettingsProvider");
  return context;
}

function shortcutDebug(...args: unknown[]): void {
  try {
    if (window.localStorage.getItem(SHORTCUT_DEBUG_KEY) === "0") return;
  } catch {
    // Without local storage the lines are written.
  }
  console.info("[shortcut-debug]", ...args);
}

function statusOf(value: unknown): ShortcutStatus {
  if (typeof value !== "object" || value === null) return NOT_REGISTERED;
  const { registered, error } = value as { registered?: unknown; error?: unknown };
  return { registered: registered === true, error: typeof error === "string" && error !== "" ? error : null };
}

export function SettingsProvider({ children }: { children?: ReactNode }) {
  const { stored, setStored, storedLoaded, dictation, setDictation, serverUrl, setServerUrl } = useShell();
  const recording = useScreenRecording();
  const os = useMemo(() => desktopOs(), []);
  const { videoShortcut, voiceShortcut } = stored.shortcutPreferences;
  // The registration waits for the dictation provider to listen: the native side registers the
  // voice shortcut only for a page that delivers its transcripts.
  const { listening: dictationListening } = useDictation();

  const [statuses, setStatuses] = useState<ShortcutStatuses>({ video: CHECKING, voice: CHECKING });
  const [helpDismissed, setHelpDismissed] = useState(false);
  const [cycle, setCycle] = useState(0);
  const [isCapturingShortcut, setCapturingShortcut] = useState(false);
  const [needsPermission, setNeedsPermission] = useState(false);
  const [permissionRequests, setPermissionRequests] = useState(0);
  const askPermission = useRef(false);
  const lastCycle = useRef(cycle);
  const lastPermissionRequest = useRef(0);

  const latest = useRef({ stored, dictation, recording, isCapturingShortcut });
  latest.current = { stored, dictation, recording, isCapturingShortcut };

  // Keeping the native registration in step with the stored shortcuts.
  useEffect(() => {
    if (!storedLoaded || !dictationListening) return;
    let superseded = false;
    if (lastCycle.current !== cycle) {
      lastCycle.current = cycle;
      if (isModifierOnly(voiceShortcut) && needsPermission) askPermission.current = true;
    }
    const video = videoShortcut.trim();
    const voice = voiceShortcut.trim();
    const judgePermission = (status: ShortcutStatus) =>
      setNeedsPermission(isModifierOnly(voice) && status.registered !== true && needsAccessibility(status.error));

    if (isCapturingShortcut) {
      // Typing the current shortcut into a field must not trigger it.
      invoke("clear_native_shortcuts_command").catch(() => {});
      setStatuses({ video: CHECKING, voice: CHECKING });
    } else {
      setStatuses({ video: CHECKING, voice: CHECKING });
      if (video !== "" && video === voice) {
        setStatuses({
          video: { registered: false, error: "Conflicts with dictation shortcut." },
          voice: { registered: false, error: "Conflicts with video shortcut." },
        });
        setNeedsPermission(false);
      } else {
        const requestAccessibilityPermission = askPermission.current;
        askPermission.current = false;
        invoke<{ video?: unknown; voice?: unknown } | null>("configure_native_shortcuts_command", {
          videoShortcut: video,
          voiceShortcut: voice,
          requestAccessibilityPermission,
        })
          .then((answer) => {
            if (superseded) return;
            const next = { video: statusOf(answer?.video), voice: statusOf(answer?.voice) };
            setStatuses(next);
            judgePermission(next.voice);
          })
          .catch((failure: unknown) => {
            if (superseded) return;
            const text = failureText(failure, "Unknown error");
            const next = {
              video: { registered: false, error: registrationFailureText(video, text) },
              voice: { registered: false, error: registrationFailureText(voice, text) },
            };
            setStatuses(next);
            judgePermission(next.voice);
          });
      }
    }
    return () => {
      superseded = true;
      invoke("clear_native_shortcuts_command").catch(() => {});
    };
  }, [storedLoaded, isCapturingShortcut, videoShortcut, voiceShortcut, cycle, needsPermission, permissionRequests, dictationListening]);

  // A registration that answered late (its failure shown) ran after all: the statuses follow what
  // it did, when it registered the shortcuts stored now.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    type Late = { videoShortcut?: unknown; voiceShortcut?: unknown; video?: unknown; voice?: unknown };
    const onLate = (payload: Late | null) => {
      const { stored: s, isCapturingShortcut: capturing } = latest.current;
      if (!payload || capturing) return;
      const video = s.shortcutPreferences.videoShortcut.trim();
      const voice = s.shortcutPreferences.voiceShortcut.trim();
      if (payload.videoShortcut !== video || payload.voiceShortcut !== voice) return;
      const next = { video: statusOf(payload.video), voice: statusOf(payload.voice) };
      shortcutDebug("late registration", next);
      setStatuses(next);
      setNeedsPermission(isModifierOnly(voice) && next.voice.registered !== true && needsAccessibility(next.voice.error));
    };
    listen<Late | null>(SHORTCUT_REGISTRATION_EVENT, (event) => onLate(event.payload))
      .then((off) => {
        if (gone) off();
        else unlisten = off;
      })
      .catch((error: unknown) => console.error("[shortcuts] could not listen for late registrations:", error));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // A modifier-only dictation shortcut waiting for the keystroke permission: pressing it asks again.
  useEffect(() => {
    if (!needsPermission || !isModifierOnly(voiceShortcut)) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.repeat || latest.current.isCapturingShortcut) return;
      if (!pressMatchesModifierShortcut(event, voiceShortcut)) return;
      const now = Date.now();
      if (now - lastPermissionRequest.current < PERMISSION_REQUEST_GAP_MS) return;
      lastPermissionRequest.current = now;
      setDictation((d) => ({ ...d, statusText: "Requesting macOS keystroke access for modifier-only shortcut..." }));
      askPermission.current = true;
      setPermissionRequests((n) => n + 1);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [needsPermission, voiceShortcut, setDictation]);

  // The video shortcut toggles a screen recording; one press must not start and stop it.
  useEffect(() => {
    let lastToggle = Number.NEGATIVE_INFINITY;
    let unlisten: (() => void) | undefined;
    let gone = false;
    const onAction = (payload: { action?: unknown } | null) => {
      if (payload?.action !== "video_toggle") return;
      const { isCapturingShortcut: capturing, dictation: d, recording: r, stored: s } = latest.current;
      if (capturing) return;
      const now = Date.now();
      if (now - lastToggle < VIDEO_TOGGLE_DEBOUNCE_MS) return;
      lastToggle = now;
      if (d.voiceRecording || d.voiceProcessing) {
        setDictation((current) => ({ ...current, statusText: "Finish dictation before starting video recording." }));
      } else if (r.isRecording) {
        r.stopRecording();
      } else {
        void r.startRecording({ ...s.preferences, frameRate: normalizeFrameRate(s.preferences.frameRate) });
      }
    };
    listen<{ action?: unknown } | null>(SHORTCUT_ACTION_EVENT, (event) => onAction(event.payload))
      .then((off) => {
        if (gone) off();
        else unlisten = off;
      })
      .catch((error: unknown) => console.error("[shortcuts] could not listen for shortcut actions:", error));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [setDictation]);

  const commitShortcut = useCallback(
    (kind: ShortcutKind, text: string): CommitOutcome => {
      const value = text.trim();
      shortcutDebug("commit requested", { kind, value });
      const prefs = latest.current.stored.shortcutPreferences;
      let error = validateShortcut(value, allowsModifierOnly(kind, os));
      if (error === null) {
        const other = kind === "video" ? prefs.voiceShortcut : prefs.videoShortcut;
        if (value === other.trim()) error = SHORTCUT_TEXTS.sameAsOther;
      }
      if (error !== null) {
        shortcutDebug("commit refused", { kind, value, error });
        return { ok: false, error };
      }
      setStored((s) => ({
        ...s,
        shortcutPreferences: { ...s.shortcutPreferences, [kind === "video" ? "videoShortcut" : "voiceShortcut"]: value },
      }));
      setHelpDismissed(false);
      setCycle((n) => n + 1);
      shortcutDebug("commit accepted", { kind, value });
      return { ok: true };
    },
    [os, setStored],
  );

  const reregisterShortcuts = useCallback(() => {
    setHelpDismissed(false);
    setCycle((n) => n + 1);
  }, []);

  const resetShortcuts = useCallback(() => {
    setStored((s) => ({ ...s, shortcutPreferences: { ...s.shortcutPreferences, ...defaultShortcutPreferences() } }));
    setHelpDismissed(false);
    setCycle((n) => n + 1);
  }, [setStored]);

  const dismissShortcutHelp = useCallback(() => setHelpDismissed(true), []);

  // The server connection card.
  const [serverDraft, setServerDraft] = useState(serverUrl);
  const [regions, setRegions] = useState<ServerRegion[]>([]);
  const [connectionBusy, setConnectionBusy] = useState(false);
  const [connectionStatus, setConnectionStatus] = useState<string | null>(null);
  const [serverAdvancedOpen, setServerAdvancedOpen] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => setServerDraft(serverUrl), [serverUrl]);

  const applyServerUrl = useCallback(
    async (text: string) => {
      const url = trimServerUrl(text);
      if (url === "") {
        setConnectionStatus("Server URL cannot be empty.");
        return;
      }
      setConnectionBusy(true);
      try {
        await invoke("set_selected_server_url_command", { url });
        if (!mounted.current) return;
        setServerUrl(url);
        setServerDraft(url);
        setConnectionStatus(`Server URL updated to ${url}`);
      } catch (failure) {
        if (mounted.current) setConnectionStatus(failureText(failure, "Failed to update server URL."));
      } finally {
        if (mounted.current) setConnectionBusy(false);
      }
    },
    [setServerUrl],
  );

  const refreshRegions = useCallback(async () => {
    setConnectionBusy(true);
    setConnectionStatus(null);
    try {
      const answer = await invoke<ServerRegion[] | null>("get_available_regions_command");
      if (!mounted.current) return;
      const list = Array.isArray(answer) ? answer.filter((r) => typeof r?.url === "string" && typeof r?.label === "string") : [];
      setRegions(list);
      setConnectionStatus(list.length === 0 ? "No regions available." : `Loaded ${list.length} region${list.length === 1 ? "" : "s"}.`);
    } catch (failure) {
      if (mounted.current) setConnectionStatus(failureText(failure, "Unable to fetch regions."));
    } finally {
      if (mounted.current) setConnectionBusy(false);
    }
  }, []);

  const showShortcutHelp = !helpDismissed && (statuses.video.error !== null || statuses.voice.error !== null);

  const value = useMemo<SettingsState>(
    () => ({
      os,
      statuses,
      showShortcutHelp,
      dismissShortcutHelp,
      isCapturingShortcut,
      setCapturingShortcut,
      commitShortcut,
      reregisterShortcuts,
      resetShortcuts,
      serverDraft,
      setServerDraft,
      regions,
      connectionBusy,
      connectionStatus,
      serverAdvancedOpen,
      setServerAdvancedOpen,
      applyServerUrl,
      refreshRegions,
    }),
    [
      os,
      statuses,
      showShortcutHelp,
      dismissShortcutHelp,
      isCapturingShortcut,
      commitShortcut,
      reregisterShortcuts,
      resetShortcuts,
      serverDraft,
      regions,
      connectionBusy,
      connectionStatus,
      serverAdvancedOpen,
      applyServerUrl,
      refreshRegions,
    ],
  );

  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}
