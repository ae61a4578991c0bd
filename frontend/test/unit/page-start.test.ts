import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installE2EBridge } from "@/lib/e2e-bridge";
import { applyPageMode, pageModeFromHash, wantsAutomationBridge } from "@/lib/page-mode";
import { invoke } from "@/native";
import { FakeNative, serializableError } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";

describe("page mode", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });

  it.each([
    ["#hud", "hud", false],
    ["", "main", false],
    ["#hud-extra", "main", false],
    ["#hudx", "main", false],
    ["#HUD", "main", false],
    ["#e2e-bridge", "main", true],
    ["#x&e2e-bridge=1", "main", true],
  ])("fragment %j gives %s (bridge: %s)", (hash, mode, bridge) => {
    expect(pageModeFromHash(hash)).toBe(mode);
    expect(wantsAutomationBridge(hash)).toBe(bridge);
    applyPageMode(document, pageModeFromHash(hash));
    const marked = [document.documentElement, document.body, document.getElementById("root")!].map((e) =>
      e.classList.contains("hud-mode"),
    );
    expect(marked).toEqual(mode === "hud" ? [true, true, true] : [false, false, false]);
  });
});

describe("automation bridge", () => {
  let installed: InstalledFake;
  let remove: () => void;
  type Results = Record<string, { status: string; result?: unknown; error?: unknown }>;
  const win = window as unknown as { __VT_E2E_INVOKE__?: unknown; __VT_E2E_RESULTS__?: Results };

  beforeEach(() => {
    installed = installFakeNative(new FakeNative());
    win.__VT_E2E_RESULTS__ = { earlier: { status: "ok", result: 1 } };
    remove = installE2EBridge(window, invoke);
  });
  afterEach(() => {
    remove();
    installed.uninstall();
    delete win.__VT_E2E_INVOKE__;
    delete win.__VT_E2E_RESULTS__;
  });

  const send = (detail: unknown) => window.dispatchEvent(new CustomEvent("__VT_E2E_INVOKE__", { detail }));

  it("exposes the invoke function and keeps the results object already there", () => {
    expect(win.__VT_E2E_INVOKE__).toBe(invoke);
    expect(win.__VT_E2E_RESULTS__).toEqual({ earlier: { status: "ok", result: 1 } });
  });

  it("stores ok and error results in their shapes", async () => {
    installed.fake.settings.set("state_v1", "{}");
    installed.fake.fail("set_key_value_command", "Database error: locked", "DATABASE_ERROR");
    installed.fake.fail("detect_user_region_command", "Region detection failed");
    send({ id: "ok", command: "get_key_value_command", args: { key: "state_v1" } });
    send({ id: "record", command: "set_key_value_command", args: { key: "k", value: "v" } });
    send({ id: "text", command: "detect_user_region_command" });
    send({ id: "exception", command: "get_key_value_command", args: { key: 1n } });
    await expect.poll(() => Object.keys(win.__VT_E2E_RESULTS__ ?? {}).length).toBe(5);
    expect(win.__VT_E2E_RESULTS__).toMatchObject({
      ok: { status: "ok", result: "{}" },
      record: { status: "error", error: JSON.stringify(serializableError("DATABASE_ERROR", "Database error: locked")) },
      text: { status: "error", error: "Region detection failed" },
      exception: { status: "error", error: expect.stringContaining("BigInt") },
    });
  });

  it("ignores events without id or command and passes args only when they are an object", async () => {
    installed.fake.reply("get_app_jwt", null);
    send({ command: "get_app_jwt" });
    send({ id: "x" });
    send(null);
    send({ id: "array", command: "get_app_jwt", args: ["a"] });
    send({ id: "text", command: "get_app_jwt", args: "a" });
    await expect.poll(() => Object.keys(win.__VT_E2E_RESULTS__ ?? {}).length).toBe(3);
    expect(installed.fake.calls.map((c) => c.args)).toEqual([{}, {}]);
  });
});
