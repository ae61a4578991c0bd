import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NotificationProvider,
  useNotification,
  type NotificationContextValue,
} from "@/components/notifications/NotificationProvider";
import { serializableError } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { click, render, settle, type Rendered } from "../support/render";

let api: NotificationContextValue;
function Capture() {
  api = useNotification();
  return null;
}

function titles(): string[] {
  return [...document.querySelectorAll("[data-notification-id] p:first-child")].map((p) => p.textContent ?? "");
}

describe("NotificationProvider", () => {
  let installed: InstalledFake;
  let view: Rendered;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    installed = installFakeNative();
    view = render(
      <NotificationProvider>
        <Capture />
      </NotificationProvider>,
    );
  });

  afterEach(() => {
    view.unmount();
    installed.uninstall();
    vi.useRealTimers();
  });

  it("adds notices at the end and removes a default one after 5 s", () => {
    act(() => {
      api.showNotification({ title: "Setup Complete", message: "Vantrel is ready to use!", type: "success" });
      api.showNotification({ title: "Second" });
    });
    expect(titles()).toEqual(["Setup Complete", "Second"]);
    const first = document.querySelector('[data-notification-type="success"]');
    expect(first?.textContent).toContain("Vantrel is ready to use!");
    expect(document.querySelector('[data-notification-type="info"]')).not.toBeNull();
    act(() => vi.advanceTimersByTime(4999));
    expect(titles()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(titles()).toEqual([]);
  });

  it("keeps a notice with duration 0, and a persistent one, until Dismiss", () => {
    let persistentId = "";
    act(() => {
      api.showNotification({ title: "Sticky", duration: 0 });
      persistentId = api.showPersistentNotification({ title: "Downloading Update", tag: "update", data: { v: 1 } });
    });
    expect(persistentId).toMatch(/^[0-9a-z]{1,9}$/);
    act(() => vi.advanceTimersByTime(60_000));
    expect(titles()).toEqual(["Sticky", "Downloading Update"]);
    click(document.querySelector('[aria-label="Dismiss"]'));
    expect(titles()).toEqual(["Downloading Update"]);
    act(() => api.dismissNotification(persistentId));
    expect(titles()).toEqual([]);
  });

  it("stops the timer of a dismissed notice", () => {
    act(() => api.showNotification({ title: "Short", duration: 1000 }));
    const id = document.querySelector("[data-notification-id]")?.getAttribute("data-notification-id") ?? "";
    act(() => api.dismissNotification(id));
    expect(vi.getTimerCount()).toBe(0);
  });

  it("runs the action button", () => {
    const onClick = vi.fn();
    act(() =>
      api.showNotification({ title: "Update Available", duration: 0, actionButton: { label: "Install Update", onClick } }),
    );
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Install Update");
    click(button);
    expect(onClick).toHaveBeenCalledOnce();
    expect(titles()).toEqual(["Update Available"]);
  });

  it("shows errors as 'Unexpected Error' for 8 s and reports them", async () => {
    act(() => api.showError(serializableError("NETWORK_ERROR", "Network error: offline")));
    act(() => api.showError("plain", "Update process failed", "update"));
    const errors = document.querySelectorAll('[data-notification-type="error"]');
    expect(errors).toHaveLength(2);
    expect(errors[0].textContent).toContain("Unexpected Error");
    expect(errors[0].textContent).toContain("Network error: offline");
    await settle();
    expect(installed.fake.callsOf("log_client_error")).toHaveLength(2);
    const contexts = installed.fake.callsOf("log_client_error").map((c) => (c.args as { context?: string }).context);
    expect(contexts).toEqual(["User Notification", "Update process failed"]);
    act(() => vi.advanceTimersByTime(7999));
    expect(titles()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(titles()).toEqual([]);
  });

  it("stops every timer when the provider goes away", () => {
    act(() => {
      api.showNotification({ title: "A" });
      api.showNotification({ title: "B", duration: 20_000 });
    });
    expect(vi.getTimerCount()).toBe(2);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    view = render(<div />);
  });
});

describe("useNotification", () => {
  it("refuses to work outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Capture />)).toThrow("useNotification must be used within a NotificationProvider");
  });
});
