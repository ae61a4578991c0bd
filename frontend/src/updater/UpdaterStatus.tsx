import { useCallback, useEffect, useRef, useState } from "react";
import { useNotification } from "@/components/notifications/NotificationProvider";
import { checkForUpdate, isAvailable, platform, relaunch, type DownloadEvent, type Update } from "@/native";

export interface UpdaterState {
  isChecking: boolean;
  isDownloading: boolean;
  isInstalling: boolean;
  updateAvailable: boolean;
  isSupported: boolean;
  currentVersion: string | null;
  availableVersion: string | null;
  downloadProgress: number;
  contentLength: number | null;
  error: string | null;
}

const INITIAL: UpdaterState = {
  isChecking: false,
  isDownloading: false,
  isInstalling: false,
  updateAvailable: false,
  isSupported: false,
  currentVersion: null,
  availableVersion: null,
  downloadProgress: 0,
  contentLength: null,
  error: null,
};

export function updaterErrorText(error: unknown, fallback: string): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return fallback;
}

/** The download was stopped on purpose (the install button shows nothing more for it). */
export function isInterruption(text: string): boolean {
  const lower = text.toLowerCase();
  return ["interrupted", "cancelled", "canceled"].some((word) => lower.includes(word));
}

/** The user cancelled the update. */
export function isUserCancellation(text: string): boolean {
  const lower = text.toLowerCase();
  return ["interrupted by user", "user cancelled", "user canceled"].some((words) => lower.includes(words));
}

/** An update failure and whether an error notice has already been shown for it. */
interface UpdaterFailure {
  text: string;
  reported: boolean;
}

/**
 * The self-update: one check per start of the main window on macOS, an "Update Available"
 * notice with "Install Update", progress notices while downloading and installing, then a
 * restart. Every failure ends in exactly one notice.
 */
export function useUpdater(): UpdaterState {
  const { showNotification, showPersistentNotification, dismissNotification, showError } = useNotification();
  const [state, setState] = useState<UpdaterState>(INITIAL);
  const [failure, setFailure] = useState<UpdaterFailure | null>(null);
  const update = useRef<Update | null>(null);
  const phaseNotice = useRef<string | null>(null);
  const mounted = useRef(true);

  const patch = useCallback((next: Partial<UpdaterState>) => {
    if (mounted.current) setState((s) => ({ ...s, ...next }));
  }, []);

  const showPhase = useCallback(
    (title: string | null, message?: string) => {
      if (phaseNotice.current) dismissNotification(phaseNotice.current);
      phaseNotice.current = title ? showPersistentNotification({ title, message, type: "info", tag: "updater" }) : null;
    },
    [dismissNotification, showPersistentNotification],
  );

  const install = useCallback(async () => {
    const pending = update.current;
    if (!pending) return;
    setFailure(null);
    try {
      await pending.downloadAndInstall((event: DownloadEvent) => {
        if (event.event === "Started") {
          patch({ isDownloading: true, contentLength: event.data.contentLength ?? null, downloadProgress: 0 });
          showPhase("Downloading Update", "Update is being downloaded in the background...");
        } else if (event.event === "Progress") {
          if (mounted.current) setState((s) => ({ ...s, downloadProgress: s.downloadProgress + event.data.chunkLength }));
        } else if (event.event === "Finished") {
          patch({ isDownloading: false, isInstalling: true });
          showPhase("Installing Update", "The app will restart automatically when installation is complete.");
        }
      });
      showPhase(null);
      patch({ isDownloading: false, isInstalling: false });
      await relaunch();
    } catch (error) {
      showPhase(null);
      const text = updaterErrorText(error, "Unknown updater error during install");
      patch({ isDownloading: false, isInstalling: false, error: text });
      const interrupted = isInterruption(text);
      if (!interrupted) showError(new Error(text), "Update installation failed");
      setFailure({ text, reported: !interrupted });
    }
  }, [patch, showError, showPhase]);

  // The one check of this start.
  useEffect(() => {
    mounted.current = true;
    let cancelled = false;
    void (async () => {
      if (!isAvailable()) return;
      let name: string;
      try {
        name = await platform();
      } catch {
        return;
      }
      if (cancelled || name !== "macos") return;
      patch({ isSupported: true, isChecking: true });
      try {
        const found = await checkForUpdate();
        if (cancelled) return;
        patch({ isChecking: false });
        if (!found) return;
        update.current = found;
        patch({ updateAvailable: true, currentVersion: found.currentVersion, availableVersion: found.version });
        showNotification({
          title: "Update Available",
          message: `Version ${found.version} is available. Would you like to install it?`,
          type: "info",
          duration: 0,
          actionButton: { label: "Install Update", onClick: () => void install() },
        });
      } catch (error) {
        if (cancelled) return;
        const text = updaterErrorText(error, "Unknown updater error during check");
        patch({ isChecking: false, error: text });
        setFailure({ text, reported: false });
      }
    })();
    return () => {
      cancelled = true;
      mounted.current = false;
    };
  }, [install, patch, showNotification]);

  // A failure not yet told to the user: a cancellation as such, anything else as an error.
  useEffect(() => {
    if (!failure || failure.reported) return;
    if (isUserCancellation(failure.text)) {
      showNotification({ title: "Update Cancelled", message: "The update process was cancelled.", type: "info", duration: 3_000 });
    } else {
      showError(new Error(failure.text), "Update process failed");
    }
  }, [failure, showError, showNotification]);

  return state;
}

/** Mounted once in the main window, beside whatever the gate shows. */
export function UpdaterStatus() {
  useUpdater();
  return null;
}
