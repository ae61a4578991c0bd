import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useAuth } from "@/auth/AuthProvider";
import { DictationNotice } from "@/dictation/DictationNotice";
import { ShellFeatureProviders } from "@/dictation/ShellFeatureProviders";
import { StudioSession } from "@/views/studio/StudioSession";
import { Badge } from "@/components/ui";
import { useNotification } from "@/components/notifications/NotificationProvider";
import { getErrorMessage } from "@/lib/errors";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import type { ViewId } from "@/state/stored-state";
import { useStoredState, type StoredStateProblem } from "@/state/use-stored-state";
import { cn } from "@/lib/utils";
import { HeaderActions } from "./HeaderActions";
import { ShellContext, type DictationState, type ShellContextValue } from "./ShellContext";
import { newestCreatedAt, useServerAddress, useTranscriptionModel, useTrayState, useViewClock } from "./shell-effects";
import { ViewClockContext } from "./view-clock";
import { VIEWS, viewDefinition } from "./views";

const IDLE_DICTATION: DictationState = { voiceRecording: false, voiceProcessing: false, startedAt: null, startedMono: null, statusText: null, outcome: null };
const STATUS_DURATION_MS = 4_000;

function SignInBadge({ className }: { className?: string }) {
  const { loading, user } = useAuth();
  if (loading) return <Badge variant="secondary" className={className}>Checking session</Badge>;
  if (user) return <Badge variant="success" className={className}>Authenticated</Badge>;
  return <Badge variant="warning" className={className}>Sign in required</Badge>;
}

/** Tells the user when the stored state could not be taken as it was. */
function useStoredStateNotices() {
  const { showNotification, showPersistentNotification, dismissNotification } = useNotification();
  return useCallback(
    (problem: StoredStateProblem) => {
      if (problem.kind === "unreadable-kept") {
        showNotification({
          title: "Saved Data Reset",
          message: `Your saved app data could not be read. A copy was kept under "${problem.backupKeys.join('", "')}" and the defaults were restored.`,
          type: "warning",
          duration: 0,
        });
        return;
      }
      const id = showPersistentNotification({
        title: "Saved Data Not Loaded",
        message: `Your recordings and transcripts could not be read (${getErrorMessage(problem.error)}). Nothing will be saved until they load.`,
        type: "error",
        actionButton: {
          label: "Retry",
          onClick: () => {
            dismissNotification(id);
            problem.retry();
          },
        },
      });
    },
    [showNotification, showPersistentNotification, dismissNotification],
  );
}

export function AppShell() {
  const auth = useAuth();
  const recording = useScreenRecording();
  const onProblem = useStoredStateNotices();
  const storedHandle = useStoredState({ onProblem });
  const { state: stored, setState: setStored, loaded: storedLoaded, persisting: storedPersisting, unloaded: storedUnloaded } = storedHandle;
  const [dictation, setDictation] = useState<DictationState>(IDLE_DICTATION);
  const [statusText, setStatusText] = useState<string | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const screenBusy = recording.isCapturing || recording.isRecording;
  const newestItemAt = useMemo(() => newestCreatedAt(stored.recordings, stored.voiceItems), [stored.recordings, stored.voiceItems]);
  const clock = useViewClock(screenBusy || dictation.voiceRecording, newestItemAt);
  useTrayState(recording.isCapturing, recording.isRecording, dictation.voiceRecording, dictation.voiceProcessing);
  const [serverUrl, setServerUrl] = useServerAddress();
  const transcriptionModel = useTranscriptionModel(auth.user?.id ?? null, auth.loading, serverUrl);

  // The newest recording and transcript are selected when nothing is.
  useEffect(() => {
    if (stored.selectedPath === null && stored.recordings.length > 0) {
      setStored((s) => ({ ...s, selectedPath: s.recordings[0]?.path ?? null }));
    }
    if (stored.selectedVoiceId === null && stored.voiceItems.length > 0) {
      setStored((s) => ({ ...s, selectedVoiceId: s.voiceItems[0]?.id ?? null }));
    }
  }, [stored.selectedPath, stored.recordings, stored.selectedVoiceId, stored.voiceItems, setStored]);

  useEffect(() => () => clearTimeout(statusTimer.current), []);
  const showStatus = useCallback((text: string, durationMs = STATUS_DURATION_MS) => {
    clearTimeout(statusTimer.current);
    setStatusText(text);
    statusTimer.current = setTimeout(() => setStatusText(null), durationMs);
  }, []);

  const setActiveView = useCallback((view: ViewId) => setStored((s) => ({ ...s, activeView: view })), [setStored]);

  const value = useMemo<ShellContextValue>(
    () => ({
      stored,
      setStored,
      storedLoaded,
      storedPersisting,
      storedUnloaded,
      activeView: stored.activeView,
      setActiveView,
      dictation,
      setDictation,
      transcriptionModel,
      serverUrl,
      setServerUrl,
      statusText,
      showStatus,
    }),
    [stored, setStored, storedLoaded, storedPersisting, storedUnloaded, setActiveView, dictation, transcriptionModel, serverUrl, setServerUrl, statusText, showStatus],
  );

  const active = viewDefinition(stored.activeView);
  const ActiveView = active.Component;
  const email = auth.user?.email ?? "";

  return (
    <ShellContext.Provider value={value}>
    <ViewClockContext.Provider value={clock}>
      <ShellFeatureProviders>
      <StudioSession>
      <div className="flex h-screen overflow-hidden bg-background text-foreground">
        <aside className="hidden w-[250px] shrink-0 flex-col border-r bg-card lg:flex xl:w-[270px]" data-testid="sidebar">
          <button
            type="button"
            aria-label="Go to Studio"
            className="flex cursor-pointer items-center gap-3 px-5 py-5 text-left"
            onClick={() => setActiveView("studio")}
          >
            <span className="flex size-9 items-center justify-center rounded-lg bg-primary font-heading text-base font-bold text-primary-foreground">
              V
            </span>
            <span className="flex flex-col">
              <span className="font-heading text-base leading-tight font-semibold">Vantrel</span>
              <span className="text-xs text-muted-foreground">Desktop Studio</span>
            </span>
          </button>
          <nav aria-label="Main navigation" className="flex flex-1 flex-col gap-6 px-3 py-2">
            {(["Workspace", "System"] as const).map((section) => (
              <div key={section} className="flex flex-col gap-1">
                <p className="px-3 pb-1 text-xs font-medium tracking-wide text-muted-foreground uppercase">{section}</p>
                {VIEWS.filter((view) => view.section === section).map(({ id, label, Icon }) => (
                  <button
                    key={id}
                    type="button"
                    aria-current={stored.activeView === id ? "page" : undefined}
                    className={cn(
                      "flex cursor-pointer items-center gap-3 rounded-md px-3 py-2 text-sm font-medium transition-colors",
                      stored.activeView === id ? "bg-secondary text-secondary-foreground" : "text-muted-foreground hover:bg-muted hover:text-foreground",
                    )}
                    onClick={() => setActiveView(id)}
                  >
                    <Icon aria-hidden className="size-4" />
                    <span className="flex-1 text-left">{label}</span>
                    {id === "voice" && stored.voiceItems.length + storedUnloaded.voiceItems > 0 ? (
                      <Badge variant="secondary" data-testid="voice-count">
                        {stored.voiceItems.length + storedUnloaded.voiceItems}
                      </Badge>
                    ) : null}
                  </button>
                ))}
              </div>
            ))}
          </nav>
          <div className="flex items-center gap-3 border-t px-4 py-4">
            <span className="flex size-8 shrink-0 items-center justify-center rounded-full bg-secondary text-sm font-semibold text-secondary-foreground">
              {email ? email.charAt(0).toUpperCase() : "?"}
            </span>
            <div className="flex min-w-0 flex-1 flex-col gap-1">
              <span className="truncate text-sm">{email || "Not signed in"}</span>
              <SignInBadge className="self-start" />
            </div>
          </div>
        </aside>

        <div className="relative flex min-h-0 min-w-0 flex-1 flex-col">
          {/* From the medium layout up the title and the controls share one row; below it the
              title shares its row with the badges and the buttons have the row under it. The
              title stays on one line (cut with an ellipsis when it must) and the controls take
              what they need beside it: HeaderActions keeps the recording and dictation buttons
              in the top right corner of their row. */}
          <header
            className="grid grid-cols-[minmax(7rem,1fr)_auto] gap-3 border-b bg-card px-6 py-4 md:flex md:flex-row md:items-start"
            data-testid="shell-header"
          >
            <div className="col-start-1 row-start-1 min-w-28 md:flex-1 md:basis-0">
              <h1 className="font-heading text-xl font-semibold">
                <span className="block truncate">{active.title}</span>
              </h1>
              <p className="text-sm text-muted-foreground" title={active.subtitle}>
                <span className="block truncate">{active.subtitle}</span>
              </p>
            </div>
            <HeaderActions signInBadge={<SignInBadge className="lg:hidden" />} />
          </header>
          <nav aria-label="Main navigation" className="flex gap-2 overflow-x-auto border-b bg-card px-6 py-2 lg:hidden">
            {VIEWS.map(({ id, label }) => (
              <button
                key={id}
                type="button"
                aria-current={stored.activeView === id ? "page" : undefined}
                className={cn(
                  "cursor-pointer rounded-full px-4 py-1.5 text-sm font-medium whitespace-nowrap transition-colors",
                  stored.activeView === id ? "bg-primary text-primary-foreground" : "bg-secondary text-secondary-foreground hover:bg-secondary/80",
                )}
                onClick={() => setActiveView(id)}
              >
                {label}
              </button>
            ))}
          </nav>
          {/* The end of the view is kept free for the dictation notice, which floats over the
              view's bottom edge: it comes and goes without moving the view's content, and
              whatever it covers can be scrolled out from under it. */}
          {/* Focusable from script only: a dialog whose opener has gone gives the focus back here. */}
          <main tabIndex={-1} className="min-h-0 flex-1 overflow-y-auto px-6 pt-6 pb-24 focus:outline-none">
            {auth.error ? (
              <p role="alert" className="mb-4 rounded-md border border-destructive/40 px-4 py-2 text-sm text-destructive">
                Auth error: {auth.error}
              </p>
            ) : null}
            {storedLoaded ? <ActiveView /> : null}
          </main>
          {stored.activeView === "voice" ? null : (
            <div className="pointer-events-none absolute inset-x-6 bottom-4 flex justify-center">
              <DictationNotice className="pointer-events-auto w-full max-w-2xl shadow-lg" />
            </div>
          )}
        </div>
      </div>
      </StudioSession>
      </ShellFeatureProviders>
    </ViewClockContext.Provider>
    </ShellContext.Provider>
  );
}
