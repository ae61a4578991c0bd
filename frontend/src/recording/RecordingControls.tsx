// The header's screen-recording controls: the low-disk badge, Cancel and the start/stop button.
import { Circle, HardDrive, Square, X } from "lucide-react";
import { Badge, Button } from "@/components/ui";
import { formatBytes, formatElapsed } from "@/lib/format";
import { useShell } from "@/shell/ShellContext";
import { useViewNow } from "@/shell/view-clock";
import { normalizeFrameRate, type RecordingPreferences } from "@/state/stored-state";
import type { RecordingOptions } from "./recording-config";
import { useScreenRecording } from "./ScreenRecordingProvider";

export const DICTATION_BUSY_HINT = "Finish dictation before starting video recording.";
/** Shown on the button while a stopped recording is being finished (drained and re-muxed). */
export const FINISHING_RECORDING_TEXT = "Finishing Recording...";

/** The stored preferences as a start takes them: the frame rate normalised as when it is read. */
export function recordingOptionsFromPreferences(preferences: RecordingPreferences): RecordingOptions {
  return {
    recordAudio: preferences.recordAudio,
    frameRate: normalizeFrameRate(preferences.frameRate),
    videoQualityMode: preferences.videoQualityMode,
  };
}

export function DiskSpaceBadge() {
  const { diskSpaceWarning } = useScreenRecording();
  if (!diskSpaceWarning) return null;
  return (
    <Badge variant={diskSpaceWarning.level === "critical" ? "destructive" : "warning"} data-testid="low-disk-badge">
      <HardDrive aria-hidden className="size-3" />
      Low disk: {formatBytes(diskSpaceWarning.availableBytes)} free
    </Badge>
  );
}

export function RecordingControls() {
  const { stored, dictation } = useShell();
  const now = useViewNow();
  const { status, isRecording, startTime, startRecording, stopRecording, cancelRecording } = useScreenRecording();
  const dictationBusy = dictation.voiceRecording || dictation.voiceProcessing;
  const elapsed = formatElapsed(startTime === null ? 0 : now - startTime);
  // A start is taken only once the recorder is idle again: while a stopped recording is being
  // finished (and while a failed start is cleaned up) the button says so and takes no click.
  const finishing = status === "stopping";
  const startRefused = !isRecording && status !== "idle";

  // "Cancel" stands before the recording button: a second click where "Start Recording" was
  // lands on Stop, never on the Cancel that deletes the recording.
  return (
    <>
      {isRecording ? (
        <Button variant="outline" aria-label="Cancel recording" onClick={cancelRecording}>
          <X aria-hidden />
          Cancel
        </Button>
      ) : null}
      <Button
        variant={isRecording ? "destructive" : "default"}
        data-testid="screen-recording-button"
        data-status={status}
        isLoading={finishing}
        disabled={dictationBusy || startRefused}
        title={dictationBusy ? DICTATION_BUSY_HINT : undefined}
        onClick={() => {
          if (isRecording) stopRecording();
          else void startRecording(recordingOptionsFromPreferences(stored.preferences));
        }}
      >
        {isRecording ? <Square aria-hidden /> : finishing ? null : <Circle aria-hidden />}
        {isRecording ? `Stop Recording (${elapsed})` : finishing ? FINISHING_RECORDING_TEXT : "Start Recording"}
      </Button>
    </>
  );
}
