import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as native from "@/native";
import { FakeNative, serializableError, type UpdaterEvent } from "../support/fake-native";
import { FAKE_ASSET_BASE, installFakeNative, type InstalledFake } from "../support/in-page";
import { HANG_GUARD_MS } from "../support/hang-guard";

describe("native bridge", () => {
  let installed: InstalledFake;
  let fake: FakeNative;

  beforeEach(() => {
    installed = installFakeNative(new FakeNative());
    fake = installed.fake;
  });
  afterEach(() => installed.uninstall());

  describe("invoke", () => {
    it("sends the exact argument object and resolves with the result", async () => {
      fake.reply("get_selected_server_url_command", "https://eu.example.test");
      await expect(native.invoke("get_selected_server_url_command")).resolves.toBe("https://eu.example.test");
      await expect(native.invoke("set_key_value_command", { key: "k", value: "v", extra: null })).resolves.toBeNull();
      expect(fake.calls.map((c) => [c.window, c.cmd, c.args])).toEqual([
        ["main", "get_selected_server_url_command", {}],
        ["main", "set_key_value_command", { key: "k", value: "v", extra: null }],
      ]);
    });

    it.each([
      ["a record for most commands", "get_key_value_command", serializableError("INTERNAL_ERROR", "boom")],
      ["a text for the text commands", "detect_user_region_command", "boom"],
    ])("rejects with the raw error value: %s", async (_name, cmd, expected) => {
      fake.fail(cmd, "boom");
      await expect(native.invoke(cmd)).rejects.toEqual(expected);
    });

    it("rejects with the host's text for an unknown command", async () => {
      await expect(native.invoke("get_key_value_Command")).rejects.toBe("Command get_key_value_Command not found");
    });

    it("answers concurrent calls by id, in the order the host answers", async () => {
      let release!: () => void;
      fake.on("get_temp_dir_command", () => new Promise((resolve) => (release = () => resolve("/tmp/slow"))));
      fake.reply("get_home_directory_command", "/home/u");
      const slow = native.invoke("get_temp_dir_command");
      await expect(native.invoke("get_home_directory_command")).resolves.toBe("/home/u");
      release();
      await expect(slow).resolves.toBe("/tmp/slow");
    });

    it("fails with an exception when there is no native side or the arguments cannot be sent", async () => {
      await expect(native.invoke("x", { big: 1n })).rejects.toBeInstanceOf(TypeError);
      installed.uninstall();
      expect(native.isAvailable()).toBe(false);
      await expect(native.invoke("get_app_jwt")).rejects.toThrow("The native bridge is not available");
    });

    it("carries the invoke key; a page with another key gets no answer", async () => {
      const other = installFakeNative(new FakeNative({ invokeKey: "other" }));
      window.__VANTREL__ = { ...window.__VANTREL__!, invokeKey: "stale" };
      const call = native.invoke("get_app_jwt");
      const outcome = await Promise.race([call.then(() => "answered", () => "answered"), new Promise((r) => setTimeout(() => r("silent"), 20))]);
      expect(outcome).toBe("silent");
      expect(other.fake.rejectedKeys).toEqual(["get_app_jwt"]);
      other.uninstall();
    });
  });

  describe("invokeRaw", () => {
    it("sends the bytes and headers and resolves with the result", async () => {
      fake.reply("append_binary_file_raw_command", null);
      const bytes = new Uint8Array([0, 1, 2, 250, 255]);
      await expect(
        native.invokeRaw("append_binary_file_raw_command", bytes, {
          "x-file-path": "/videos/rec.webm",
          "Content-Type": "application/octet-stream",
        }),
      ).resolves.toBeNull();
      const [call] = fake.callsOf("append_binary_file_raw_command");
      expect([...call.raw!.body]).toEqual([0, 1, 2, 250, 255]);
      expect(call.raw!.headers).toMatchObject({
        "x-file-path": "/videos/rec.webm",
        "content-type": "application/octet-stream",
      });
      expect(call.raw!.headers).not.toHaveProperty("vantrel-invoke-key");
    });

    it("takes a text answer as it comes and any other answer as JSON", async () => {
      const stored = '{"version":4,"voiceItems":[{"text":"caf\u00e9 \\"q\\" \u2028"}]}';
      fake.settings.set("state_v1", stored);
      await expect(native.invokeRaw("get_key_value_command", "", { "x-settings-key": "state_v1" })).resolves.toBe(stored);
      await expect(native.invokeRaw("get_key_value_command", "", { "x-settings-key": "absent" })).resolves.toBeNull();
      fake.settings.set("number-like", "42");
      await expect(native.invokeRaw("get_key_value_command", "", { "x-settings-key": "number-like" })).resolves.toBe("42");
    });

    it("takes a long text handed over ahead of its answer, whatever other answers come between", async () => {
      const stored = `{"version":4,"voiceItems":[${'{"text":"caf\u00e9 \u2028"},'.repeat(200)}{}]}`;
      fake.settings.set("state_v1", stored);
      fake.settings.set("shortcut_preferences_v1", "{}");
      fake.handOverTextsFrom = 1_000;
      const [state, shortcuts] = await Promise.all([
        native.invokeRaw("get_key_value_command", "", { "x-settings-key": "state_v1" }),
        native.invokeRaw("get_key_value_command", "", { "x-settings-key": "shortcut_preferences_v1" }),
      ]);
      expect(state).toBe(stored);
      expect(shortcuts).toBe("{}");
      // A second read gets its own text, not one kept from the first.
      fake.settings.set("state_v1", stored.replace("caf", "tea"));
      await expect(native.invokeRaw("get_key_value_command", "", { "x-settings-key": "state_v1" })).resolves.toBe(stored.replace("caf", "tea"));
    });

    it("rejects an answer naming a text that never arrived", async () => {
      fake.settings.set("state_v1", "x".repeat(2_000));
      fake.handOverTextsFrom = 1_000;
      const transport = fake.transport!;
      fake.transport = { ...transport, deliver: (label, message) => (message.kind === "text" ? undefined : transport.deliver(label, message)) };
      await expect(native.invokeRaw("get_key_value_command", "", { "x-settings-key": "state_v1" })).rejects.toThrow(/did not arrive/);
    });

    it("rejects with the error record", async () => {
      fake.fail("append_binary_file_raw_command", "Validation error: Missing x-file-path header", "VALIDATION_ERROR");
      await expect(native.invokeRaw("append_binary_file_raw_command", new Uint8Array([1]))).rejects.toEqual(
        serializableError("VALIDATION_ERROR", "Validation error: Missing x-file-path header"),
      );
    });
  });

  describe("events", () => {
    it("delivers native events to listeners until they stop listening", async () => {
      const seen: unknown[] = [];
      const unlisten = await native.listen<{ action: string }>("native_shortcut_action_event", (event) =>
        seen.push([event.event, event.payload]),
      );
      await fake.emitNative("native_shortcut_action_event", { action: "video_toggle" });
      await fake.emitNative("other-event", {});
      expect(seen).toEqual([["native_shortcut_action_event", { action: "video_toggle" }]]);
      unlisten();
      await vi.waitFor(() => expect(fake.listenerCount("native_shortcut_action_event")).toBe(0), { timeout: HANG_GUARD_MS });
      await fake.emitNative("native_shortcut_action_event", { action: "voice_toggle" });
      expect(seen).toHaveLength(1);
    });

    it("emits to all windows (itself included) or to one", async () => {
      const own: unknown[] = [];
      await native.listen("vantrel:tray-state", (event) => own.push(event.payload));
      const native_ = vi.fn();
      fake.onPageEvent("vantrel:tray-state", native_);
      await native.emit("vantrel:tray-state", { state: "idle" });
      expect(own).toEqual([{ state: "idle" }]);
      expect(native_).toHaveBeenCalledWith({ state: "idle" }, "main");

      await native.emitTo("hud", "vantrel:hud-sync", { isRecording: true, startTime: 5 });
      expect(fake.emitted.at(-1)).toEqual({
        from: "main",
        event: "vantrel:hud-sync",
        payload: { isRecording: true, startTime: 5 },
        target: "hud",
      });
      expect(own).toHaveLength(1);
    });
  });

  describe("windows", () => {
    it("creates, finds, places, shows and hides a window", async () => {
      expect(await native.getWindow("hud")).toBeNull();
      const hud = await native.createWindow("hud", { url: "index.html#hud", width: 188, height: 44, visible: false });
      expect(hud.label).toBe("hud");
      expect(fake.windows.get("hud")).toMatchObject({ url: "index.html#hud", visible: false });
      const found = await native.getWindow("hud");
      await found!.setPosition({ x: 1312, y: 914 });
      await found!.show();
      expect(fake.windows.get("hud")).toMatchObject({ visible: true, position: { x: 1312, y: 914 } });
      await found!.hide();
      expect(fake.windows.get("hud")!.visible).toBe(false);
      await expect(native.createWindow("hud", { url: "index.html#hud" })).rejects.toMatch(/already exists/);
    });

    it("reports a missing window and the current monitor", async () => {
      fake.windows.delete("hud");
      await expect(native.invoke("plugin:window|show", { label: "hud" })).rejects.toBe("window not found");
      expect(native.currentWindow().label).toBe("main");
      await expect(native.currentMonitor()).resolves.toMatchObject({ scaleFactor: 2 });
      fake.monitor = null;
      await expect(native.currentMonitor()).resolves.toBeNull();
    });
  });

  describe("shell, platform, updater, process, files", () => {
    it("opens URLs, names the platform and restarts", async () => {
      await native.openUrl("https://example.test/login?x=1");
      expect(fake.opened).toEqual(["https://example.test/login?x=1"]);
      expect(fake.callsOf("plugin:shell|open")[0].args).toEqual({ path: "https://example.test/login?x=1" });
      fake.platform = "linux";
      await expect(native.platform()).resolves.toBe("linux");
      await native.relaunch();
      expect(fake.restarts).toBe(1);
    });

    it("checks for updates and reports download progress in order", async () => {
      await expect(native.checkForUpdate()).resolves.toBeNull();
      const events: UpdaterEvent[] = [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
        { event: "Progress", data: { chunkLength: 200 } },
        { event: "Finished" },
      ];
      fake.updater = { update: { version: "1.3.0", currentVersion: "1.2.15" }, events };
      const update = await native.checkForUpdate();
      expect(update).toMatchObject({ version: "1.3.0", currentVersion: "1.2.15" });
      const seen: unknown[] = [];
      await update!.downloadAndInstall((event) => seen.push(event));
      expect(seen).toEqual(events);

      fake.updater = { ...fake.updater, installError: "Download interrupted by user" };
      await expect((await native.checkForUpdate())!.downloadAndInstall()).rejects.toBe("Download interrupted by user");
      fake.updater = { update: null, checkError: "feed unreachable" };
      await expect(native.checkForUpdate()).rejects.toBe("feed unreachable");
    });

    it("builds local-file URLs under the asset base", () => {
      expect(native.localFileUrl("/Users/a b/Movies/rec #1.webm")).toBe(
        `${FAKE_ASSET_BASE}%2FUsers%2Fa%20b%2FMovies%2Frec%20%231.webm`,
      );
    });
  });
});
