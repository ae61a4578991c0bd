// The UI kit and the notices on one page, for the browser suite.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { NotificationProvider, useNotification } from "@/components/notifications/NotificationProvider";
import {
  Alert,
  AlertDescription,
  AlertTitle,
  Badge,
  BADGE_VARIANTS,
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Collapsible,
  CollapsibleContent,
  CollapsibleTrigger,
  ConfirmDialog,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
  Input,
  Label,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
  Separator,
  Slider,
  Switch,
  Textarea,
} from "@/components/ui";
import { applyPageMode, pageModeFromHash } from "@/lib/page-mode";
import { createWindow, emitTo, getWindow, invokeRaw, listen } from "@/native";
import "./harness.css";

/** The bridge in a real browser: a raw-body invoke, and a second window that receives events. */
function BridgeButtons() {
  const [outcome, setOutcome] = useState("");
  const appendBytes = async () => {
    const bytes = new Uint8Array(256).map((_, i) => i);
    try {
      const result = await invokeRaw("append_binary_file_raw_command", bytes, {
        "x-file-path": "/tmp/recording.webm",
        "Content-Type": "application/octet-stream",
      });
      setOutcome(`ok:${JSON.stringify(result)}`);
    } catch (error) {
      setOutcome(`error:${JSON.stringify(error)}`);
    }
  };
  const syncHud = async () => {
    try {
      const hud =
        (await getWindow("hud")) ??
        (await createWindow("hud", { url: "index.html#hud", width: 188, height: 44, visible: false }));
      await hud.show();
      await emitTo("hud", "vantrel:hud-sync", { isRecording: true, startTime: 1234 });
      setOutcome("hud:synced");
    } catch (error) {
      setOutcome(`error:${JSON.stringify(error)}`);
    }
  };
  return (
    <div className="flex gap-2">
      <Button variant="outline" onClick={appendBytes}>
        Append bytes
      </Button>
      <Button variant="outline" onClick={syncHud}>
        Sync HUD
      </Button>
      <span data-testid="bridge-outcome">{outcome}</span>
    </div>
  );
}

function HudProbe() {
  const [events, setEvents] = useState<unknown[]>([]);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let cancelled = false;
    void listen("vantrel:hud-sync", (event) => setEvents((list) => [...list, event.payload])).then((stop) => {
      if (cancelled) stop();
      else {
        unlisten = stop;
        setReady(true);
      }
    });
    return () => {
      cancelled = true;
      unlisten?.();
    };
  }, []);
  return (
    <pre data-testid="hud-events" data-ready={ready ? "yes" : "no"}>
      {JSON.stringify(events)}
    </pre>
  );
}

function NoticeButtons() {
  const notices = useNotification();
  const [lastId, setLastId] = useState("");
  return (
    <div className="flex flex-wrap gap-2">
      {(["info", "success", "warning", "error"] as const).map((type) => (
        <Button
          key={type}
          variant="outline"
          onClick={() => notices.showNotification({ title: `Notice ${type}`, message: `A ${type} notice`, type })}
        >
          Show {type}
        </Button>
      ))}
      <Button variant="outline" onClick={() => notices.showNotification({ title: "Sticky notice", duration: 0 })}>
        Show sticky
      </Button>
      <Button
        variant="outline"
        onClick={() =>
          setLastId(
            notices.showPersistentNotification({
              title: "Update Available",
              message: "Version 1.3.0 is available. Would you like to install it?",
              actionButton: { label: "Install Update", onClick: () => notices.showNotification({ title: "Installing" }) },
            }),
          )
        }
      >
        Show persistent
      </Button>
      <Button variant="outline" disabled={!lastId} onClick={() => notices.dismissNotification(lastId)}>
        Dismiss persistent
      </Button>
      <Button
        variant="destructive"
        onClick={() =>
          notices.showError({ code: "NETWORK_ERROR", message: "Network error: Session expired", details: null }, "Harness")
        }
      >
        Report error
      </Button>
    </div>
  );
}

function Gallery() {
  const [busy, setBusy] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [switchOn, setSwitchOn] = useState(false);
  const [slider, setSlider] = useState([5]);
  const [region, setRegion] = useState("");
  return (
    <main className="mx-auto flex max-w-3xl flex-col gap-6 p-8">
      <h1 className="text-2xl font-semibold">UI kit</h1>
      <NoticeButtons />
      <BridgeButtons />
      <Separator />
      <div className="flex flex-wrap items-center gap-2">
        <Button onClick={() => setBusy((b) => !b)}>Toggle busy</Button>
        <Button isLoading={busy}>Busy button</Button>
        <Button variant="secondary">Secondary</Button>
        <Button variant="accent">Accent</Button>
        <Button variant="ghost">Ghost</Button>
        <Button variant="link">Link</Button>
      </div>
      <div className="flex flex-wrap gap-2">
        {BADGE_VARIANTS.map((variant) => (
          <Badge key={variant} variant={variant}>
            {variant}
          </Badge>
        ))}
      </div>
      <Card>
        <CardHeader>
          <CardTitle>Card title</CardTitle>
          <CardDescription>Card description</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <Alert>
            <AlertTitle>Alert title</AlertTitle>
            <AlertDescription>Alert description</AlertDescription>
          </Alert>
          <Label htmlFor="field">Text field</Label>
          <Input id="field" placeholder="Type here" />
          <Textarea placeholder="Longer text" />
          <div className="flex items-center gap-3">
            <Switch aria-label="Demo switch" checked={switchOn} onCheckedChange={setSwitchOn} />
            <span data-testid="switch-state">{switchOn ? "on" : "off"}</span>
          </div>
          <div className="flex items-center gap-3">
            <Slider aria-label="Frame rate" min={1} max={20} step={1} value={slider} onValueChange={setSlider} />
            <span data-testid="slider-value">{slider[0]}</span>
          </div>
          <Select value={region} onValueChange={setRegion}>
            <SelectTrigger aria-label="Server region">
              <SelectValue placeholder="Select a server region" />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="eu">Europe</SelectItem>
              <SelectItem value="us">United States</SelectItem>
            </SelectContent>
          </Select>
          <span data-testid="region-value">{region}</span>
        </CardContent>
      </Card>
      <div className="flex gap-2">
        <Dialog>
          <DialogTrigger asChild>
            <Button variant="outline">Open dialog</Button>
          </DialogTrigger>
          <DialogContent>
            <DialogHeader>
              <DialogTitle>Dialog title</DialogTitle>
              <DialogDescription>Dialog description</DialogDescription>
            </DialogHeader>
          </DialogContent>
        </Dialog>
        <Button variant="outline" onClick={() => setConfirmOpen(true)}>
          Open confirmation
        </Button>
        <span data-testid="confirmed">{confirmed ? "confirmed" : ""}</span>
        <ConfirmDialog
          open={confirmOpen}
          onOpenChange={setConfirmOpen}
          title="Delete recording?"
          description="This cannot be undone."
          confirmLabel="Delete"
          confirmVariant="destructive"
          onConfirm={() => {
            setConfirmed(true);
            setConfirmOpen(false);
          }}
        />
      </div>
      <Collapsible>
        <CollapsibleTrigger asChild>
          <Button variant="ghost">Show details</Button>
        </CollapsibleTrigger>
        <CollapsibleContent>
          <p>Collapsible content</p>
        </CollapsibleContent>
      </Collapsible>
    </main>
  );
}

const mode = pageModeFromHash(window.location.hash);
applyPageMode(document, mode);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    {mode === "hud" ? (
      <HudProbe />
    ) : (
      <NotificationProvider>
        <Gallery />
      </NotificationProvider>
    )}
  </StrictMode>,
);
