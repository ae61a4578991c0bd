import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Badge, BADGE_VARIANTS } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { useStoredState, type StoredStateHandle } from "@/state/use-stored-state";
import { FakeNative } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { click, render, settle } from "../support/render";

describe("UI kit", () => {
  it("a busy button shows a spinner and cannot be pressed", () => {
    const onClick = vi.fn();
    const view = render(
      <>
        <Button onClick={onClick}>Save</Button>
        <Button isLoading onClick={onClick}>
          Saving
        </Button>
      </>,
    );
    const [idle, busy] = view.container.querySelectorAll("button");
    expect(idle.querySelector("[data-testid=button-spinner]")).toBeNull();
    expect(busy.disabled).toBe(true);
    expect(busy.getAttribute("aria-busy")).toBe("true");
    expect(busy.querySelector("[data-testid=button-spinner]")).not.toBeNull();
    click(idle);
    click(busy);
    expect(onClick).toHaveBeenCalledOnce();
    view.unmount();
  });

  it("has six badge variants that all look different", () => {
    expect(BADGE_VARIANTS).toEqual(["default", "secondary", "destructive", "outline", "warning", "success"]);
    const view = render(
      <>
        {BADGE_VARIANTS.map((variant) => (
          <Badge key={variant} variant={variant}>
            {variant}
          </Badge>
        ))}
      </>,
    );
    const classes = [...view.container.querySelectorAll("span")].map((span) => span.className);
    expect(new Set(classes).size).toBe(6);
    view.unmount();
  });
});

describe("useStoredState", () => {
  let installed: InstalledFake;
  let handle: StoredStateHandle;
  function Probe() {
    handle = useStoredState();
    return null;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    installed = installFakeNative(new FakeNative());
  });
  afterEach(() => {
    installed.uninstall();
    vi.useRealTimers();
  });

  it("loads, writes the normalised state 220 ms later, and flushes a pending change on unmount", async () => {
    const { fake } = installed;
    fake.settings.set("state_v1", JSON.stringify({ preferences: { frameRate: 25 }, activeView: "voice", stray: 1 }));
    const view = render(<Probe />);
    expect(handle.loaded).toBe(false);
    await settle();
    expect(handle.loaded).toBe(true);
    expect(handle.state.activeView).toBe("voice");
    expect(handle.state.preferences.frameRate).toBe(20);

    await act(async () => {
      await vi.advanceTimersByTimeAsync(220);
    });
    await settle();
    const written = JSON.parse(fake.settings.get("state_v1")!);
    expect(written).not.toHaveProperty("stray");
    expect(written.preferences.frameRate).toBe(20);
    expect(fake.callsOf("set_key_value_command")).toHaveLength(2);

    act(() => handle.setState((state) => ({ ...state, activeView: "settings" })));
    view.unmount();
    await settle();
    expect(fake.callsOf("set_key_value_command")).toHaveLength(4);
    expect(JSON.parse(fake.settings.get("state_v1")!).activeView).toBe("settings");
  });
});
