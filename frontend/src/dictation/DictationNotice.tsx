import { CircleAlert, Mic, X } from "lucide-react";
import { Button } from "@/components/ui";
import { cn } from "@/lib/utils";
import { useShell } from "@/shell/ShellContext";

/**
 * The last dictation's outcome in the view the user is on: a dictation started from the header,
 * the shortcut or the tray ends where the user is, not only in Voice (which shows the same text in
 * its own status line and so shows no notice). It stays until the next start or until dismissed;
 * a delivered transcript's notice clears itself.
 */
export function DictationNotice({ className }: { className?: string }) {
  const { dictation, setDictation } = useShell();
  const outcome = dictation.outcome;
  if (outcome === null) return null;
  const failed = outcome.kind === "failed";
  const Icon = failed ? CircleAlert : Mic;
  return (
    <div
      role={failed ? "alert" : "status"}
      data-testid="dictation-notice"
      data-kind={outcome.kind}
      className={cn(
        "flex items-start gap-3 rounded-md border bg-card px-4 py-2 text-sm",
        failed ? "border-destructive/40 text-destructive" : outcome.kind === "not-pasted" ? "border-warning/60 bg-[color-mix(in_oklab,var(--color-warning)_10%,var(--color-card))]" : null,
        className,
      )}
    >
      <Icon aria-hidden className="mt-0.5 size-4 shrink-0" />
      <p className="min-w-0 flex-1 wrap-anywhere">{outcome.text}</p>
      <Button
        variant="ghost"
        size="icon"
        className="-my-1 size-7 shrink-0"
        aria-label="Dismiss dictation notice"
        onClick={() => setDictation((d) => (d.outcome === outcome ? { ...d, outcome: null } : d))}
      >
        <X aria-hidden />
      </Button>
    </div>
  );
}
