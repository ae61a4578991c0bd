// The server region step of the gate. It is a chunk of its own (the select list brings its
// positioning and focus code), loaded only when no server has been chosen yet.
import { useState } from "react";
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Select,
  SelectContent,
  SelectItem,
  SelectTrigger,
  SelectValue,
} from "@/components/ui";
import type { ServerRegionInfo } from "./gate-screen";
import { FullWindow } from "./screens";

export function RegionChooser({
  regions,
  onSelect,
}: {
  regions: readonly ServerRegionInfo[];
  onSelect: (url: string) => Promise<void>;
}) {
  const [choice, setChoice] = useState<string>("");
  const [busy, setBusy] = useState(false);
  return (
    <FullWindow>
      <Card className="w-full max-w-md">
        <CardHeader>
          <CardTitle level={1} className="text-xl">Choose Your Server Region</CardTitle>
          <CardDescription>Select the server region closest to your location for optimal performance</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <Select value={choice} onValueChange={setChoice} disabled={busy}>
            <SelectTrigger aria-label="Server region">
              <SelectValue placeholder="Select a server region" />
            </SelectTrigger>
            <SelectContent>
              {regions.map((region) => (
                <SelectItem key={region.url} value={region.url}>
                  {region.label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
          <Button
            className="w-full"
            disabled={choice === ""}
            isLoading={busy}
            onClick={async () => {
              setBusy(true);
              try {
                await onSelect(choice);
              } finally {
                setBusy(false);
              }
            }}
          >
            Continue
          </Button>
        </CardContent>
      </Card>
    </FullWindow>
  );
}
