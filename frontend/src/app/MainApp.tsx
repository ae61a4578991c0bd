import { Loader2 } from "lucide-react";
import { NotificationProvider } from "@/components/notifications/NotificationProvider";

/** The main window's component stack; the gate and the views mount inside the providers. */
export function MainApp() {
  return (
    <NotificationProvider>
      <LoadingScreen text="Initializing Vantrel..." />
    </NotificationProvider>
  );
}

export function LoadingScreen({ text }: { text: string }) {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-4 bg-background">
      <Loader2 aria-hidden className="size-8 animate-spin text-primary" />
      <p className="text-sm text-muted-foreground">{text}</p>
    </div>
  );
}
