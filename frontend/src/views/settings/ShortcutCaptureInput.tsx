import { useRef, useState, type KeyboardEvent } from "react";
import { cn } from "@/lib/utils";
import type { CommitOutcome } from "./SettingsProvider";
import { combinationOf, keyNameOf, movesFocus } from "./shortcuts";

export const CAPTURE_PLACEHOLDER = "Press keys, release to apply";
export const CAPTURE_HINT = "Tip: press your shortcut now. Release the final key to apply. Press Esc to cancel.";

export interface ShortcutCaptureInputProps {
  id?: string;
  label: string;
  value: string;
  onCommit(text: string): CommitOutcome;
  onCapturingChange(capturing: boolean): void;
  className?: string;
}

/**
 * A read-only field that captures a key combination: pressing it commits at once, releasing the
 * key commits one still pending, leaving the field commits what it shows. Every key press and
 * release is consumed while it captures, except Tab and Shift+Tab, which end the capture and move
 * on as they do everywhere. Escape ends the capture and keeps the focus on the field.
 */
export function ShortcutCaptureInput({ id, label, value, onCommit, onCapturingChange, className }: ShortcutCaptureInputProps) {
  const [capturing, setCapturingState] = useState(false);
  /** Whether it captures now: a capture ended in a key's handler ends before the next render. */
  const capturingNow = useRef(false);
  const setCapturing = (next: boolean) => {
    capturingNow.current = next;
    setCapturingState(next);
    onCapturingChange(next);
  };
  const [shown, setShownState] = useState(value);
  /**
   * What the field shows now. A commit accepted from a key press leaves the field inside that
   * press's handler, before the press's text has been rendered, so leaving reads this, not `shown`.
   */
  const shownNow = useRef(value);
  const setShown = (text: string) => {
    shownNow.current = text;
    setShownState(text);
  };
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const pending = useRef<string | null>(null);
  const committing = useRef(false);
  /** The value last accepted in this capture (the stored value may not show it yet). */
  const accepted = useRef<string | null>(null);
  /** The combination last refused in this capture: ending the capture does not offer it again. */
  const refused = useRef<string | null>(null);

  const commit = (text: string, leaveOnSuccess: boolean): boolean => {
    if (committing.current) return false;
    committing.current = true;
    let outcome: CommitOutcome;
    try {
      outcome = onCommit(text);
    } finally {
      committing.current = false;
    }
    pending.current = null;
    if (outcome.ok) {
      accepted.current = text;
      setError(null);
      if (leaveOnSuccess) field.current?.blur();
      return true;
    }
    refused.current = text;
    setError(outcome.error);
    return false;
  };

  const startCapture = () => {
    pending.current = null;
    accepted.current = null;
    refused.current = null;
    setShown(value);
    setError(null);
    setCapturing(true);
  };

  /** Ends a capture; `commitShown`: the pending combination, else what is shown, is committed first. */
  const endCapture = (commitShown: boolean) => {
    if (!capturingNow.current) return;
    if (commitShown) {
      const candidate = pending.current ?? shownNow.current.trim();
      const offered = candidate === accepted.current || candidate === refused.current;
      if (candidate !== "" && candidate !== value && !offered) commit(candidate, false);
    }
    pending.current = null;
    setCapturing(false);
  };

  // A click on the field that kept the focus after Escape captures again.
  const onClick = () => {
    if (!capturingNow.current && document.activeElement === field.current) startCapture();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!capturingNow.current) return;
    if (movesFocus(event)) {
      // Nothing is committed or refused: the browser moves the focus on.
      endCapture(false);
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape") {
      setError(null);
      endCapture(true);
      return;
    }
    const combination = combinationOf(event);
    setShown(combination.text);
    if (!combination.hasKey) return;
    pending.current = combination.text;
    if (!event.repeat) commit(combination.text, true);
  };

  const onKeyUp = (event: KeyboardEvent<HTMLInputElement>) => {
    if (!capturingNow.current) return;
    event.preventDefault();
    event.stopPropagation();
    if (pending.current !== null && keyNameOf(event.key) !== null) commit(pending.current, true);
  };

  const errorId = id ? `${id}-error` : undefined;
  return (
    <div className={cn("flex flex-col gap-1.5", className)}>
      <input
        ref={field}
        type="text"
        id={id}
        readOnly
        aria-label={label}
        aria-describedby={error && errorId ? errorId : undefined}
        value={capturing ? shown : value}
        placeholder={capturing ? CAPTURE_PLACEHOLDER : undefined}
        onFocus={startCapture}
        onBlur={() => endCapture(true)}
        onClick={onClick}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        className={cn(
          "h-9 w-full rounded-md border border-input bg-card px-3 py-1 font-mono text-sm shadow-sm placeholder:text-muted-foreground",
          "focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none",
        )}
      />
      {/* The hint's line is kept while the field is idle, so nothing below moves when capture starts. */}
      <p className={cn("text-xs text-muted-foreground", !capturing && "invisible")} aria-hidden={!capturing}>
        {CAPTURE_HINT}
      </p>
      {error ? (
        <p id={errorId} role="alert" className="text-xs text-destructive">
          {error}
        </p>
      ) : null}
    </div>
  );
}
