import { Mic, Square } from "lucide-react";
import { Button } from "@/components/ui";
import { formatElapsed } from "@/lib/format";
import { useScreenRecording } from "@/recording/ScreenRecordingProvider";
import { useShell } from "@/shell/ShellContext";
import { useDictation } from "./DictationProvider";

export const DICTATION_BLOCKED_HINT = "Stop recording before starting dictation.";

/** The header's dictation button: start, stop with the running time, or transcribing. */
export function DictationButton() {
  const { dictation, now } = useShell();
  const { toggleVoiceRecording } = useDictation();
  const { isRecording } = useScreenRecording();
  const { voiceRecording, voiceProcessing, startedAt } = dictation;

  let label = "Start Dictation";
  if (voiceProcessing) label = "Transcribing...";
  else if (voiceRecording) label = `Stop Dictation (${formatElapsed(now - (startedAt ?? now))})`;

  return (
    <Button
      variant={voiceRecording ? "destructive" : "outline"}
      data-testid="dictation-button"
      disabled={voiceProcessing || isRecording}
      isLoading={voiceProcessing}
      title={isRecording ? DICTATION_BLOCKED_HINT : undefined}
      onClick={toggleVoiceRecording}
    >
      {voiceProcessing ? null : voiceRecording ? <Square aria-hidden /> : <Mic aria-hidden />}
      {label}
    </Button>
  );
}
