import { Loader2, Mic, Square } from "lucide-react";
import { Button } from "@/components/ui";
import { formatElapsed } from "@/lib/format";
import { elapsedSince } from "@/lib/monotonic";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import { useShell } from "@/shell/ShellContext";
import { useViewNow } from "@/shell/view-clock";
import { PREPARING_MICROPHONE_TEXT, useDictation } from "./DictationProvider";

export const DICTATION_BLOCKED_HINT = "Stop recording before starting dictation.";

/**
 * The header's dictation button: start; while a start is on its way (from here, the shortcut or
 * the tray) "Preparing microphone..." with a spinner, and a press stops it; stop with the running
 * time; or transcribing.
 */
export function DictationButton() {
  const { dictation } = useShell();
  useViewNow();
  const { toggleVoiceRecording, starting } = useDictation();
  const { isRecording } = useScreenRecording();
  const { voiceRecording, voiceProcessing, startedMono } = dictation;
  const preparing = starting && !voiceRecording && !voiceProcessing;

  let label = "Start Dictation";
  if (voiceProcessing) label = "Transcribing...";
  // The view clock's ticks render it again; the time itself is the monotonic clock's.
  else if (voiceRecording) label = `Stop Dictation (${formatElapsed(startedMono === null ? 0 : elapsedSince(startedMono))})`;
  else if (preparing) label = PREPARING_MICROPHONE_TEXT;

  return (
    <Button
      variant={voiceRecording ? "destructive" : "outline"}
      data-testid="dictation-button"
      disabled={voiceProcessing || isRecording}
      isLoading={voiceProcessing}
      aria-busy={preparing || voiceProcessing || undefined}
      title={isRecording ? DICTATION_BLOCKED_HINT : undefined}
      onClick={toggleVoiceRecording}
    >
      {voiceProcessing ? null : voiceRecording ? (
        <Square aria-hidden />
      ) : preparing ? (
        <Loader2 aria-hidden className="animate-spin" data-testid="button-spinner" />
      ) : (
        <Mic aria-hidden />
      )}
      {label}
    </Button>
  );
}
