import { AlertTriangle, CheckCircle2, Loader2, Monitor, RotateCcw, Settings2, Power } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui";
import type { GateFailure } from "./gate-screen";

export function FullWindow({ children }: { children: ReactNode }) {
  return <main className="flex min-h-screen flex-col items-center justify-center gap-4 bg-background p-6">{children}</main>;
}

/** The spinner turns only while this screen is shown, that is while something loads. */
export function LoadingScreen({ text }: { text: string }) {
  return (
    <FullWindow>
      <Loader2 aria-hidden className="size-8 animate-spin text-primary" data-testid="loading-spinner" />
      <div role="status">
        <h1 className="text-sm text-muted-foreground">{text}</h1>
      </div>
    </FullWindow>
  );
}

const TRAY_ITEMS = [
  { Icon: Monitor, title: "Show/Hide Window", line: "Click the tray icon to show or hide the main window anytime" },
  { Icon: Settings2, title: "Quick Settings Access", line: "Access Settings directly from the tray menu" },
  { Icon: Power, title: "Quit When Needed", line: "Use the tray icon to fully quit the app when you're done" },
];

export function OnboardingFlow({ onComplete }: { onComplete: () => Promise<void> }) {
  const [step, setStep] = useState<1 | 2>(1);
  const [busy, setBusy] = useState(false);
  if (step === 1) {
    return (
      <FullWindow>
        <Card className="w-full max-w-md text-center">
          <CardHeader className="items-center">
            <CheckCircle2 aria-hidden className="mb-2 size-12 text-success" />
            <CardTitle level={1} className="text-2xl">Welcome to Vantrel</CardTitle>
            <CardDescription>
              You're all set! Vantrel is ready to supercharge your AI development workflow with secure credential storage.
            </CardDescription>
          </CardHeader>
          <CardContent>
            <Button className="w-full" onClick={() => setStep(2)}>
              Continue to Login
            </Button>
          </CardContent>
        </Card>
      </FullWindow>
    );
  }
  return (
    <FullWindow>
      <Card className="w-full max-w-lg">
        <CardHeader>
          <CardTitle level={1} className="text-xl">Background Operation &amp; System Tray</CardTitle>
          <CardDescription>
            Vantrel can run in the background so it stays available while the window is closed. When you close the
            window, the app stays running in your system tray.
          </CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <ul className="flex flex-col gap-3">
            {TRAY_ITEMS.map(({ Icon, title, line }) => (
              <li key={title} className="flex items-start gap-3">
                <Icon aria-hidden className="mt-0.5 size-5 shrink-0 text-primary" />
                <div>
                  <p className="text-sm font-medium">{title}</p>
                  <p className="text-sm text-muted-foreground">{line}</p>
                </div>
              </li>
            ))}
          </ul>
          <p className="rounded-md bg-secondary px-3 py-2 text-sm text-secondary-foreground">
            <strong>Tip:</strong> You can change this behavior anytime in Settings → Background &amp; Tray.
          </p>
          <Button
            className="w-full"
            isLoading={busy}
            onClick={async () => {
              setBusy(true);
              await onComplete();
            }}
          >
            Continue
          </Button>
        </CardContent>
      </Card>
    </FullWindow>
  );
}

/** A server step failed: the reason and a Retry (no spinner: nothing is loading). */
export function GateFailureScreen({ failure, onRetry }: { failure: GateFailure; onRetry: () => void }) {
  return (
    <FullWindow>
      <Card className="w-full max-w-md text-center" data-testid="gate-failure">
        <CardHeader className="items-center">
          <AlertTriangle aria-hidden className="mb-2 size-10 text-destructive" />
          <CardTitle level={1} className="text-xl">{failure.title}</CardTitle>
          <CardDescription>{failure.message}</CardDescription>
        </CardHeader>
        <CardContent>
          <Button className="w-full" onClick={onRetry}>
            <RotateCcw aria-hidden />
            Retry
          </Button>
        </CardContent>
      </Card>
    </FullWindow>
  );
}

export function StartupErrorScreen() {
  return (
    <FullWindow>
      <Card className="w-full max-w-md text-center" role="alert">
        <CardHeader className="items-center">
          <AlertTriangle aria-hidden className="mb-2 size-10 text-destructive" />
          <CardTitle level={1} className="text-xl">Startup Error</CardTitle>
          <CardDescription>Unable to initialize the application. Please restart and try again.</CardDescription>
        </CardHeader>
        <CardContent>
          <Button className="w-full" onClick={() => window.location.reload()}>
            Reload
          </Button>
        </CardContent>
      </Card>
    </FullWindow>
  );
}
