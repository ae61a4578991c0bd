// The update notices and the stored state's safety net, in headless Chromium against the fake
// native side.
import { describe, expect, it } from "vitest";
import { CommandFailure, serializableError, type FakeNative } from "../support/fake-native";
import type { PageWatch } from "./support/host";
import { returningUser, settleReplies } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

describe.runIf(PAGE_BUILD_PRESENT)("updates and stored state", () => {
  const browser = browserSuite();
  let main: PageWatch;

  async function launch(fake: FakeNative, pausedClock = false) {
    ({ main } = await browser.start(fake, { pausedClock }));
    await main.page.getByRole("heading", { name: "Studio" }).waitFor();
  }

  const notices = () => main.page.locator("[data-notification-id]");
  const notice = (title: string) => notices().filter({ hasText: title });

  describe("updates", () => {
    const update = { version: "1.3.0", currentVersion: "1.2.15" };

    it("offers a new version, downloads and installs it with progress, then restarts", async () => {
      const fake = returningUser();
      fake.updater = {
        update,
        events: [
          { event: "Started", data: { contentLength: 300 } },
          { event: "Progress", data: { chunkLength: 100 } },
          { event: "Progress", data: { chunkLength: 200 } },
          { event: "Finished" },
        ],
      };
      const phases: string[] = [];
      fake.on("plugin:updater|download_and_install", async (args, context) => {
        for (const event of fake.updater.events ?? []) {
          await fake.transport?.deliver(context.window, { kind: "callback", callback: Number(args.onEvent), payload: event });
          await settleReplies(main.page);
          phases.push(
            (await notices().allTextContents()).filter((t) => /Downloading Update|Installing Update/.test(t)).join("|"),
          );
        }
        return null;
      });
      await launch(fake);
      const available = notice("Update Available");
      await available.waitFor();
      expect(await available.textContent()).toContain("Version 1.3.0 is available. Would you like to install it?");
      await available.getByRole("button", { name: "Install Update" }).click();
      await expect.poll(() => fake.restarts).toBe(1);
      expect(phases.map((p) => p.replace(/Dismiss|Install Update/g, ""))).toEqual([
        expect.stringContaining("Downloading Update"),
        expect.stringContaining("Downloading Update"),
        expect.stringContaining("Downloading Update"),
        expect.stringContaining("Installing Update"),
      ]);
      await expect.poll(() => notice("Installing Update").count()).toBe(0);
      expect(await notice("Downloading Update").count()).toBe(0);
      expect(await main.page.locator('[data-notification-type="error"]').count()).toBe(0);
    });

    it.each([
      ["a cancellation shows only its notice", "Download interrupted by user", "Update Cancelled", 0],
      ["an install failure shows one error notice", "Signature verification failed", "Unexpected Error", 1],
    ])("%s", async (_name, installError, title, errors) => {
      const fake = returningUser();
      fake.updater = { update, events: [{ event: "Started", data: { contentLength: 10 } }], installError };
      await launch(fake);
      await notice("Update Available").getByRole("button", { name: "Install Update" }).click();
      await notice(title).waitFor();
      await settleReplies(main.page);
      expect(await main.page.locator('[data-notification-type="error"]').count()).toBe(errors);
      expect(await notice("Downloading Update").count()).toBe(0);
      expect(fake.restarts).toBe(0);
      await settleReplies(main.page);
      await expect.poll(() => fake.callsOf("log_client_error").length).toBe(errors);
    });

    it("checks nothing on Linux", async () => {
      const fake = returningUser();
      fake.platform = "linux";
      fake.updater = { update };
      await launch(fake);
      await expect.poll(() => fake.callsOf("plugin:os|platform").length).toBe(1);
      await settleReplies(main.page);
      expect(fake.callsOf("plugin:updater|check")).toEqual([]);
      expect(await notice("Update Available").count()).toBe(0);
    });
  });

  describe("the stored state", () => {
    it("writes nothing over the stored state after a failed read, and loads it on Retry", async () => {
      const fake = returningUser({ state: { activeView: "account", preferences: {}, recordings: [{ path: "/r/a.webm" }] } });
      const original = fake.settings.get("state_v1");
      let locked = true;
      fake.on("get_key_value_command", (args) => {
        if (locked && String(args.key).startsWith("state_v1")) {
          throw new CommandFailure(serializableError("DATABASE_ERROR", "Database error: database is locked"));
        }
        return fake.readSetting(args);
      });
      await launch(fake, true);
      const warning = notice("Saved Data Not Loaded");
      await warning.waitFor();
      expect(await warning.textContent()).toContain("database is locked");
      await main.page.clock.runFor(1_000);
      await settleReplies(main.page);
      expect(fake.callsOf("set_key_value_command")).toEqual([]);
      expect(fake.settings.get("state_v1")).toBe(original);
      locked = false;
      await warning.getByRole("button", { name: "Retry" }).click();
      await main.page.getByRole("heading", { name: "Account" }).waitFor();
      await main.page.clock.runFor(220);
      await expect.poll(() => fake.callsOf("set_key_value_command").length).toBe(2);
      expect(JSON.parse(fake.settings.get("state_v1")!)).toMatchObject({ activeView: "account", recordings: [{ path: "/r/a.webm" }] });
    });

    it("keeps a truncated state under a backup key before writing the defaults", async () => {
      const fake = returningUser();
      const truncated = '{"version":4,"recordings":[{"path":"/r/a.webm","durationMs":12';
      fake.settings.set("state_v1", truncated);
      await launch(fake, true);
      await notice("Saved Data Reset").waitFor();
      const writes = () => fake.callsOf("set_key_value_command").map((c) => c.args as { key: string; value: string });
      expect(writes()).toHaveLength(1);
      expect(writes()[0].key).toMatch(/^state_v1_backup_\d+$/);
      expect(writes()[0].value).toBe(truncated);
      expect(await notice("Saved Data Reset").textContent()).toContain(writes()[0].key);
      await main.page.clock.runFor(220);
      await expect.poll(() => writes().length).toBe(3);
      expect(writes().map((w) => w.key).slice(1)).toEqual(["shortcut_preferences_v1", "state_v1"]);
      expect(fake.settings.get(writes()[0].key)).toBe(truncated);
    });
  });
});
