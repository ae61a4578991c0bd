import { Copy, FolderOpen, Play, Redo2, Search, Sparkles, Trash2, Undo2, X } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useAuth } from "@/auth/AuthProvider";
import {
  Badge,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  ConfirmDialog,
  Input,
  Label,
  Textarea,
  type BadgeVariant,
} from "@/components/ui";
import { ENTRY_CONTROL, entryButtonProps, entryRowProps, ROW_CLASS, sameEntry, tabIndexOf, WindowedList, type WindowedRow } from "@/components/WindowedList";
import { CARD_COLUMN_CLASS, LIST_BOX_CLASS, LIST_CARD_CLASS, LIST_CONTENT_CLASS, usePickedCard, VIEW_GRID_CLASS } from "@/shell/list-layout";
import { copyText } from "@/dictation/clipboard";
import { basenameFromPath, formatBytes, formatDateTime, formatElapsed } from "@/lib/format";
import { searchRecordings } from "@/lib/text-search";
import { usePaintedOnce } from "@/lib/use-painted-once";
import { cn } from "@/lib/utils";
import { invoke, localFileUrl } from "@/native";
import { failureMessage } from "@/recording/append-queue";
import { RelativeTime } from "@/shell/RelativeTime";
import { useShell } from "@/shell/ShellContext";
import type { AnalysisAttempt, RecordingEntry } from "@/state/stored-state";
import { analysisText, attemptBadge, type AttemptBadge } from "./analysis";
import { STATUS_TEXTS, useStudioSession } from "./StudioSession";

const COPIED_MS = 1_400;
/** A list entry's height before it is measured: the name line and the details line. */
const ENTRY_HEIGHT_ESTIMATE = 82;
const ENTRY_GAP = 8;

function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").includes("Mac");
}

const BADGE_VARIANTS: Record<AttemptBadge, BadgeVariant> = {
  Completed: "success",
  Failed: "destructive",
  Running: "warning",
  Idle: "secondary",
  "Not analyzed": "outline",
};

const STATUS_LABELS: Record<AnalysisAttempt["status"], AttemptBadge> = { done: "Completed", error: "Failed", running: "Running" };

/** The entry of a recording whose file holds no audio or video stream says so. */
export const NO_STREAM_TEXTS = {
  notAnalyzed: "No video was recorded in this file, so it was not analyzed.",
  analyzed: "No video was recorded in this file.",
} as const;

function attemptsOf(recording: RecordingEntry): AnalysisAttempt[] {
  return Array.isArray(recording.attempts) ? recording.attempts : [];
}

function isModified(event: KeyboardEvent): boolean {
  return event.metaKey || event.ctrlKey;
}

interface RecordingRowProps {
  recording: RecordingEntry;
  selected: boolean;
  row: WindowedRow;
  onSelect(path: string): void;
  onDelete(path: string): void;
}

/**
 * One recording of the list: the entry itself (a button that selects it) and, beside it rather
 * than inside, its delete button. Drawn again only when its entry, its selection or the list's
 * Tab stop on it changes.
 */
const RecordingRow = memo(function RecordingRow({ recording, selected, row, onSelect, onDelete }: RecordingRowProps) {
  const badge = attemptBadge({ ...recording, attempts: attemptsOf(recording) });
  return (
    <li
      {...entryRowProps(row, selected)}
      data-testid="recording-entry"
      data-selected={selected}
      className={ROW_CLASS}
    >
      <div
        {...entryButtonProps(row.tabStop, () => onSelect(recording.path))}
        className={cn(
          "flex w-full cursor-pointer flex-col gap-1 rounded-lg border p-3 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
          selected ? "border-primary bg-secondary" : "hover:bg-muted",
        )}
      >
        <span className="block truncate pr-8 text-sm font-medium" title={recording.path}>
          {basenameFromPath(recording.path)}
        </span>
        <div className="flex items-center justify-between gap-2 text-xs text-muted-foreground">
          <span>
            {formatElapsed(recording.durationMs)} • <RelativeTime time={recording.createdAt} /> • {formatBytes(recording.fileSizeBytes)}
          </span>
          <Badge variant={BADGE_VARIANTS[badge]}>{badge}</Badge>
        </div>
        {recording.noStream === true ? (
          <p className="text-xs text-muted-foreground" data-testid="recording-note">
            {attemptsOf(recording).length === 0 ? NO_STREAM_TEXTS.notAnalyzed : NO_STREAM_TEXTS.analyzed}
          </p>
        ) : null}
      </div>
      <Button
        variant="ghost"
        size="sm"
        className="absolute top-2 right-2 size-7 p-0"
        {...{ [ENTRY_CONTROL]: "" }}
        tabIndex={tabIndexOf(row.tabStop, 1)}
        aria-label="Delete recording"
        title="Delete recording"
        onClick={() => onDelete(recording.path)}
      >
        <X aria-hidden />
      </Button>
    </li>
  );
}, sameEntry);

const recordingKey = (recording: RecordingEntry) => recording.path;

function RecordingsCard({ mac, onPick }: { mac: boolean; onPick(path: string): void }) {
  const { stored, storedUnloaded } = useShell();
  const { search, setSearch, searchRef, setClearDialogOpen, deleteRecording } = useStudioSession();
  const recordings = stored.recordings;
  const shown = useMemo(() => searchRecordings(recordings, search), [recordings, search]);
  // Without a search every recording is shown, also those still loading.
  const shownCount = shown.length + (search.trim() === "" ? storedUnloaded.recordings : 0);
  const selectedPath = stored.selectedPath;
  const renderRow = useCallback(
    (recording: RecordingEntry, row: WindowedRow) => (
      <RecordingRow
        key={recording.path}
        recording={recording}
        selected={recording.path === selectedPath}
        row={row}
        onSelect={onPick}
        onDelete={deleteRecording}
      />
    ),
    [selectedPath, onPick, deleteRecording],
  );

  return (
    <Card className={LIST_CARD_CLASS}>
      <CardHeader className="gap-2">
        {/* The count stands beside the title, so the search field below has the card's whole
            width for its placeholder and the shortcut hint at its end. */}
        <div className="flex items-center gap-2">
          <CardTitle className="flex-1">Recordings</CardTitle>
          <Badge variant="secondary" title={`${shownCount} recording(s) shown`} data-testid="recordings-shown">
            {shownCount} shown
          </Badge>
          <Button
            variant="ghost"
            size="icon"
            aria-label="Clear all recordings"
            title="Clear all recordings"
            disabled={recordings.length === 0}
            onClick={() => setClearDialogOpen(true)}
          >
            <Trash2 aria-hidden />
          </Button>
        </div>
        <CardDescription>Pick a recording to analyze or compare with previous runs.</CardDescription>
        <div className="relative" ref={searchRef}>
          <Search aria-hidden className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            aria-label="Search recordings"
            className="pl-8"
            placeholder={`Search recordings... (${mac ? "⌘" : "Ctrl+"}K)`}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </div>
      </CardHeader>
      <CardContent className={cn(LIST_CONTENT_CLASS, "gap-2")}>
        {recordings.length === 0 ? (
          <p className="text-sm text-muted-foreground">
            No recordings yet. Start a recording from the top bar or use {mac ? "Cmd" : "Ctrl"}+Shift+R.
          </p>
        ) : shown.length === 0 ? (
          <p className="text-sm text-muted-foreground">No recordings match your filter.</p>
        ) : (
          <WindowedList
            aria-label="Recordings"
            items={shown}
            setSize={shownCount}
            getKey={recordingKey}
            estimateSize={ENTRY_HEIGHT_ESTIMATE}
            gap={ENTRY_GAP}
            selectedKey={stored.selectedPath}
            renderItem={renderRow}
            className={LIST_BOX_CLASS}
          />
        )}
      </CardContent>
    </Card>
  );
}

function AttemptPanel({ recording, attempt, canRun }: { recording: RecordingEntry; attempt: AnalysisAttempt; canRun: boolean }) {
  const { runAnalysis, isAnalyzing, editAnalysis, undoAnalysis, redoAnalysis, canUndo, canRedo, drafts, setDraft } = useStudioSession();
  const mac = isMacPlatform();
  const text = analysisText(attempt);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  const draft = drafts[attempt.id] ?? "";
  const running = isAnalyzing(recording);
  const undoable = canUndo(recording.path, attempt.id);
  const redoable = canRedo(recording.path, attempt.id);
  const refine = () => runAnalysis(recording, { instruction: draft });

  const copy = async () => {
    if (text === null) return;
    const outcome = await copyText(text);
    if (!outcome.ok) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div className="flex flex-col gap-3 rounded-lg border p-4" data-testid="attempt-panel" data-attempt-id={attempt.id}>
      <div className="flex flex-wrap items-center gap-2">
        <Badge variant={BADGE_VARIANTS[STATUS_LABELS[attempt.status] ?? "Idle"]}>{STATUS_LABELS[attempt.status] ?? "Idle"}</Badge>
        <span className="text-xs text-muted-foreground">{formatDateTime(attempt.createdAt)}</span>
      </div>
      {attempt.status === "error" && attempt.error ? (
        <p role="alert" className="text-sm text-destructive" data-testid="attempt-error">
          {attempt.error}
        </p>
      ) : null}
      {text !== null ? (
        <>
          <Textarea
            aria-label="Analysis result"
            rows={8}
            value={text}
            onChange={(event) => editAnalysis(recording.path, attempt.id, event.target.value)}
            onKeyDown={(event) => {
              if (!isModified(event)) return;
              const key = event.key.toLowerCase();
              if (key === "z" && !event.shiftKey) {
                event.preventDefault();
                if (undoable) undoAnalysis(recording.path, attempt.id);
              } else if ((key === "z" && event.shiftKey) || key === "y") {
                event.preventDefault();
                if (redoable) redoAnalysis(recording.path, attempt.id);
              }
            }}
          />
          <div className="flex flex-wrap gap-2">
            <Button variant="outline" size="sm" onClick={() => void copy()}>
              <Copy aria-hidden />
              {copied ? "Copied" : "Copy"}
            </Button>
            <Button variant="outline" size="sm" disabled={!undoable} onClick={() => undoAnalysis(recording.path, attempt.id)}>
              <Undo2 aria-hidden />
              Undo
            </Button>
            <Button variant="outline" size="sm" disabled={!redoable} onClick={() => redoAnalysis(recording.path, attempt.id)}>
              <Redo2 aria-hidden />
              Redo
            </Button>
          </div>
          <Textarea
            aria-label="Refinement instruction"
            rows={3}
            placeholder="Example: Make this shorter and action-focused."
            value={draft}
            onChange={(event) => setDraft(attempt.id, event.target.value)}
            onKeyDown={(event) => {
              if (isModified(event) && event.key === "Enter") {
                event.preventDefault();
                if (canRun) refine();
              }
            }}
          />
          <div className="flex items-center gap-3">
            <Button size="sm" isLoading={running} disabled={!canRun} onClick={refine}>
              {running ? null : <Sparkles aria-hidden />}
              Refine Analysis
            </Button>
            <span className="text-xs text-muted-foreground">{mac ? "Cmd" : "Ctrl"} + Enter</span>
          </div>
        </>
      ) : null}
    </div>
  );
}

const PREVIEW_CLASS = "aspect-video w-full rounded-lg bg-black";

function SelectedRecording({ recording }: { recording: RecordingEntry }) {
  const { setStored, statusText, showStatus } = useShell();
  const auth = useAuth();
  const { runAnalysis, isAnalyzing } = useStudioSession();
  const running = isAnalyzing(recording);
  const canRun = !running && auth.user !== null && !auth.loading;
  const attempts = attemptsOf(recording);
  const url = recording.path ? localFileUrl(recording.path) : null;
  // A page's first player with controls has WebKit build them with a script of its own, tens of
  // milliseconds on the page's thread while the player is put in the page: the preview comes a
  // frame after the rest of the view (its place kept by a box of its size) instead of holding the
  // list's first paint back.
  const painted = usePaintedOnce();

  const setGoal = (goal: string) =>
    setStored((s) => ({ ...s, recordings: s.recordings.map((r) => (r.path === recording.path ? { ...r, goal } : r)) }));

  const reveal = async () => {
    try {
      await invoke("reveal_file_in_explorer_command", { filePath: recording.path });
    } catch (error) {
      showStatus(failureMessage(error) ?? STATUS_TEXTS.revealFailed, 2_500);
    }
  };

  return (
    <>
      <Card>
        <CardHeader className="gap-2">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <CardTitle>Selected Recording</CardTitle>
            {statusText ? (
              <Badge variant="secondary" role="status" data-testid="studio-status">
                {statusText}
              </Badge>
            ) : null}
          </div>
          <CardDescription>Auto-run behavior is configured in Settings.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <div className="flex flex-col gap-2">
            <Label htmlFor="analysis-goal">Analysis Goal</Label>
            <Textarea
              id="analysis-goal"
              rows={4}
              placeholder="What should the analysis focus on? e.g., Draft a follow-up email, Extract action items"
              value={recording.goal ?? ""}
              onChange={(event) => setGoal(event.target.value)}
            />
          </div>
          <div className="flex flex-wrap gap-2">
            <Button isLoading={running} disabled={!canRun} onClick={() => runAnalysis(recording)}>
              {running ? null : <Play aria-hidden />}
              {running ? "Analyzing..." : "Run Analysis"}
            </Button>
            <Button variant="outline" onClick={() => void reveal()}>
              <FolderOpen aria-hidden />
              Show in Folder
            </Button>
          </div>
          {url && !painted ? (
            <div aria-hidden className={PREVIEW_CLASS} />
          ) : url ? (
            <video key={url} aria-label="Recording preview" className={PREVIEW_CLASS} controls preload="metadata" src={url} />
          ) : (
            <p className="text-sm text-muted-foreground">Video preview unavailable.</p>
          )}
          {auth.user ? null : <p className="text-sm text-muted-foreground">Sign in to run server-side analysis.</p>}
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <div className="flex items-center justify-between gap-2">
            <CardTitle>Analysis Results</CardTitle>
            <Badge variant="outline" data-testid="attempts-total">
              {attempts.length} total
            </Badge>
          </div>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          {attempts.length === 0 ? (
            <p className="text-sm text-muted-foreground">No runs yet for this recording.</p>
          ) : (
            attempts.map((attempt) => <AttemptPanel key={attempt.id} recording={recording} attempt={attempt} canRun={canRun} />)
          )}
        </CardContent>
      </Card>
    </>
  );
}

/** Studio: the finished screen recordings, their preview and their analysis runs. */
export function StudioView() {
  const { stored, setStored, statusText } = useShell();
  const { clearDialogOpen, setClearDialogOpen, clearAllRecordings } = useStudioSession();
  const mac = isMacPlatform();
  const selected = stored.selectedPath === null ? null : (stored.recordings.find((r) => r.path === stored.selectedPath) ?? null);
  const { cardRef, columnRef, pick } = usePickedCard(
    stored.selectedPath,
    useCallback((path: string) => setStored((s) => ({ ...s, selectedPath: path })), [setStored]),
  );

  return (
    <section aria-label="Studio" data-view="studio" className={cn(VIEW_GRID_CLASS, "xl:grid-cols-[minmax(280px,360px)_1fr]")}>
      <RecordingsCard mac={mac} onPick={pick} />
      <div ref={columnRef} className={CARD_COLUMN_CLASS}>
        <div ref={cardRef} className="flex flex-col gap-6">
        {selected ? (
          <SelectedRecording recording={selected} />
        ) : (
          <Card>
            <CardContent className="flex flex-wrap items-center justify-between gap-2 pt-6">
              <p className="text-sm text-muted-foreground">Select a recording to open its video and run analysis.</p>
              {statusText ? (
                <Badge variant="secondary" role="status" data-testid="studio-status">
                  {statusText}
                </Badge>
              ) : null}
            </CardContent>
          </Card>
        )}
        </div>
      </div>
      <ConfirmDialog
        open={clearDialogOpen}
        onOpenChange={setClearDialogOpen}
        title="Clear Recording History"
        description="Clear all recordings and run history from Vantrel? This only removes them from the app view and keeps video files on disk."
        cancelLabel="Cancel"
        confirmLabel="Clear History"
        confirmVariant="destructive"
        onConfirm={clearAllRecordings}
      />
    </section>
  );
}
