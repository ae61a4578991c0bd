import { Copy, Loader2, Mic, Redo2, Trash2, Undo2 } from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Label, Textarea } from "@/components/ui";
import { ENTRY_CONTROL, entryButtonProps, entryRowProps, ROW_CLASS, sameEntry, tabIndexOf, WindowedList, type WindowedRow } from "@/components/WindowedList";
import { copyText } from "@/dictation/clipboard";
import { shownText, useDictation } from "@/dictation/DictationProvider";
import { formatDateTime, formatElapsed } from "@/lib/format";
import { cn } from "@/lib/utils";
import { useShell } from "@/shell/ShellContext";
import { RelativeTime } from "@/shell/RelativeTime";
import type { VoiceItem } from "@/state/stored-state";
import { KeyCaps } from "@/views/settings/SettingsView";
import { CARD_COLUMN_CLASS, LIST_BOX_CLASS, LIST_CARD_CLASS, LIST_CONTENT_CLASS, usePickedCard, VIEW_GRID_CLASS } from "@/shell/list-layout";

export const COPIED_MS = 1_400;
/** A list entry's height before it is measured: a badge line and three lines of text. */
const ENTRY_HEIGHT_ESTIMATE = 110;
const ENTRY_GAP = 8;

function isMac(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").includes("Mac");
}

/** What a transcript in the list copies: its refinement, else its text; nothing for a failed one. */
function copiedText(item: VoiceItem): string {
  if (item.error !== undefined) return "";
  return shownText(item);
}

interface TranscriptEntryProps {
  item: VoiceItem;
  selected: boolean;
  row: WindowedRow;
  onSelect(id: string): void;
  onDelete(id: string): void;
}

/**
 * One transcript of the list: the entry itself (a button that selects it) and, beside it rather
 * than inside, its copy and delete buttons, shown on hover or when the entry has the focus.
 * Drawn again only when its item, its selection or the list's Tab stop on it changes.
 */
const TranscriptEntry = memo(function TranscriptEntry({ item, selected, row, onSelect, onDelete }: TranscriptEntryProps) {
  const body = item.error ?? (typeof item.refinedText === "string" ? item.refinedText : item.text);
  return (
    <li
      {...entryRowProps(row, selected)}
      data-testid="voice-entry"
      className={cn(ROW_CLASS, "group")}
    >
      <div
        {...entryButtonProps(row.tabStop, () => onSelect(item.id))}
        className={cn(
          "flex w-full cursor-pointer flex-col gap-1.5 rounded-lg border p-3 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
          selected ? "border-primary/60 bg-secondary" : "hover:bg-muted",
        )}
      >
        <div className="flex flex-wrap items-center gap-1.5 pr-16">
          {item.error !== undefined ? <Badge variant="destructive">Failed</Badge> : null}
          {typeof item.refinedText === "string" ? <Badge variant="secondary">Refined</Badge> : null}
          {item.pasted ? <Badge variant="outline">Pasted</Badge> : null}
          <span className="text-xs text-muted-foreground" title={formatDateTime(item.createdAt)}>
            <RelativeTime time={item.createdAt} /> • {formatElapsed(item.durationMs)}
          </span>
        </div>
        <p className="line-clamp-3 text-sm wrap-anywhere">{body}</p>
      </div>
      <span className="absolute top-2 right-2 flex gap-1 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
        <Button
          variant="ghost"
          size="icon"
          className="size-7"
          {...{ [ENTRY_CONTROL]: "" }}
          tabIndex={tabIndexOf(row.tabStop, 1)}
          aria-label="Copy transcript"
          onClick={() => void copyText(copiedText(item))}
        >
          <Copy aria-hidden />
        </Button>
        <Button
          variant="ghost"
          size="icon"
          className="size-7"
          {...{ [ENTRY_CONTROL]: "" }}
          tabIndex={tabIndexOf(row.tabStop, 2)}
          aria-label="Delete transcript"
          onClick={() => onDelete(item.id)}
        >
          <Trash2 aria-hidden />
        </Button>
      </span>
    </li>
  );
}, sameEntry);

const voiceKey = (item: VoiceItem) => item.id;

function TranscriptCard({ item }: { item: VoiceItem }) {
  const { dictation } = useShell();
  const controls = useDictation();
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);
  useEffect(() => {
    clearTimeout(copiedTimer.current);
    setCopied(false);
  }, [item.id]);

  const history = controls.voiceHistory(item.id);
  const canUndo = history.past.length > 0;
  const canRedo = history.future.length > 0;
  const refining = controls.refiningIds.has(item.id);
  const refineDisabled = dictation.voiceProcessing || refining;
  const draft = controls.voiceDrafts[item.id] ?? "";
  const modifier = isMac() ? "Cmd" : "Ctrl";

  const copy = async () => {
    const outcome = await copyText(shownText(item));
    if (!outcome.ok) return;
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const refine = () => {
    if (!refineDisabled) void controls.refineVoiceItem(item.id, draft);
  };

  const onTextKeys = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!(event.metaKey || event.ctrlKey)) return;
    const key = event.key.toLowerCase();
    if (key === "z" && !event.shiftKey) {
      if (canUndo) {
        event.preventDefault();
        controls.undoVoiceText(item.id);
      }
    } else if ((key === "z" && event.shiftKey) || key === "y") {
      if (canRedo) {
        event.preventDefault();
        controls.redoVoiceText(item.id);
      }
    }
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>Transcript</CardTitle>
        <CardDescription>
          {formatDateTime(item.createdAt)} • {(item.languageCode ?? "").toUpperCase()} • {formatElapsed(item.durationMs)}
        </CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {item.error !== undefined ? (
          <p role="alert" className="text-sm text-destructive wrap-anywhere">
            {item.error}
          </p>
        ) : (
          <>
            <Textarea
              aria-label="Transcript text"
              rows={8}
              value={shownText(item)}
              onChange={(event) => controls.editVoiceText(item.id, event.target.value)}
              onKeyDown={onTextKeys}
            />
            <div className="flex flex-wrap gap-2">
              <Button variant="outline" size="sm" onClick={() => void copy()}>
                <Copy aria-hidden />
                {copied ? "Copied" : "Copy"}
              </Button>
              <Button variant="outline" size="sm" disabled={!canUndo} onClick={() => controls.undoVoiceText(item.id)}>
                <Undo2 aria-hidden />
                Undo
              </Button>
              <Button variant="outline" size="sm" disabled={!canRedo} onClick={() => controls.redoVoiceText(item.id)}>
                <Redo2 aria-hidden />
                Redo
              </Button>
            </div>
            <div className="flex flex-col gap-2">
              <Label htmlFor="voice-refinement">Refinement instruction</Label>
              <Textarea
                id="voice-refinement"
                rows={3}
                placeholder="Example: Make this concise and professional."
                value={draft}
                onChange={(event) => controls.setVoiceDraft(item.id, event.target.value)}
                onKeyDown={(event) => {
                  if ((event.metaKey || event.ctrlKey) && event.key === "Enter") {
                    event.preventDefault();
                    refine();
                  }
                }}
              />
              <div className="flex items-center gap-3">
                <Button isLoading={refining} disabled={refineDisabled} onClick={refine}>
                  Refine Transcript
                </Button>
                <span className="text-xs text-muted-foreground">{modifier} + Enter</span>
              </div>
            </div>
          </>
        )}
      </CardContent>
    </Card>
  );
}

export function VoiceView() {
  const { stored, setStored, dictation, storedUnloaded } = useShell();
  const controls = useDictation();
  const { deleteVoiceItem } = controls;
  const items = stored.voiceItems;
  const total = items.length + storedUnloaded.voiceItems;
  const selectedId = stored.selectedVoiceId;
  const { cardRef, columnRef, pick: pickItem } = usePickedCard(
    selectedId,
    useCallback((id: string) => setStored((s) => ({ ...s, selectedVoiceId: id })), [setStored]),
  );
  const renderEntry = useCallback(
    (item: VoiceItem, row: WindowedRow) => (
      <TranscriptEntry
        key={item.id}
        item={item}
        selected={item.id === selectedId}
        row={row}
        onSelect={pickItem}
        onDelete={deleteVoiceItem}
      />
    ),
    [selectedId, pickItem, deleteVoiceItem],
  );
  const selected = selectedId === null ? null : (items.find((item) => item.id === selectedId) ?? null);
  const live = dictation.voiceRecording || dictation.voiceProcessing;
  const status = dictation.statusText;

  return (
    <section aria-label="Voice" data-view="voice" className={cn(VIEW_GRID_CLASS, "xl:grid-cols-[minmax(0,2fr)_minmax(0,3fr)]")}>
      <Card className={LIST_CARD_CLASS}>
        <CardHeader>
          <div className="flex items-center justify-between gap-2">
            <CardTitle>Dictation History</CardTitle>
            <Button
              variant="ghost"
              size="icon"
              aria-label="Clear voice history"
              disabled={items.length === 0 || dictation.voiceProcessing}
              onClick={controls.clearVoiceHistory}
            >
              <Trash2 aria-hidden />
            </Button>
          </div>
          <CardDescription data-testid="voice-total">
            {total} transcript{total === 1 ? "" : "s"}
          </CardDescription>
        </CardHeader>
        <CardContent className={cn(LIST_CONTENT_CLASS, "gap-4")}>
          <div className="flex items-center gap-2 text-sm text-muted-foreground">
            <span>Shortcut:</span>
            <KeyCaps shortcut={stored.shortcutPreferences.voiceShortcut} />
          </div>
          {live ? (
            <div className="flex items-center gap-3 rounded-lg border border-destructive/40 bg-destructive/5 p-3" data-testid="dictation-live">
              <Mic aria-hidden className="size-5 text-destructive" />
              <div className="flex flex-1 flex-col">
                <span className="text-sm font-medium">{dictation.voiceRecording ? "Recording dictation..." : "Processing dictation..."}</span>
                <span className="text-xs text-muted-foreground">
                  {dictation.voiceRecording ? "Speak now. Stop to start transcription." : "Transcribing and finalizing your text."}
                </span>
              </div>
              {dictation.voiceRecording ? (
                <span aria-hidden className="size-2.5 animate-pulse rounded-full bg-destructive" />
              ) : (
                <Loader2 aria-hidden className="size-4 animate-spin" />
              )}
            </div>
          ) : status && status !== "Transcript refined." ? (
            <p role="status" className="text-sm text-muted-foreground" data-testid="dictation-status">
              {status}
            </p>
          ) : null}
          {items.length === 0 ? (
            <p className="text-sm text-muted-foreground">No transcripts yet. Start dictation to create your first voice note.</p>
          ) : (
            <WindowedList
              aria-label="Transcripts"
              items={items}
              setSize={total}
              getKey={voiceKey}
              estimateSize={ENTRY_HEIGHT_ESTIMATE}
              gap={ENTRY_GAP}
              selectedKey={selectedId}
              renderItem={renderEntry}
              className={LIST_BOX_CLASS}
            />
          )}
        </CardContent>
      </Card>
      <div ref={columnRef} className={CARD_COLUMN_CLASS}>
        <div ref={cardRef}>
          {selected ? (
            <TranscriptCard item={selected} />
          ) : (
            <Card>
              <CardContent className="p-6">
                <p className="text-sm text-muted-foreground">Select a transcript to review, copy, or refine.</p>
              </CardContent>
            </Card>
          )}
        </div>
      </div>
    </section>
  );
}
