// The "hud" window's page on its own: only the pill, driven by the main window's events.
import { describe, expect, it } from "vitest";
import { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { pauseClock, T0 } from "./support/flows";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

describe.runIf(PAGE_BUILD_PRESENT)("the HUD page", () => {
  const browser = browserSuite({ window: "hud" });
  let host: BrowserHost;
  let hud: PageWatch;
  let fake: FakeNative;

  async function open() {
    fake = new FakeNative({ windows: ["main", "hud"] });
    fake.reply("stop_screen_recording", null);
    host = await browser.launch(fake);
    hud = await host.open("hud", "index.html#hud", async (page) => {
      await pauseClock(page, T0);
    });
    await hud.page.getByRole("status", { name: "Screen recording" }).waitFor();
    await expect.poll(() => fake.emitted.filter((e) => e.event === "vantrel:hud-ready").length).toBe(1);
  }

  const stop = () => hud.page.getByRole("button", { name: "Stop recording" });
  const time = () => hud.page.getByTestId("hud-time").textContent();
  const recording = () => hud.page.getByRole("status", { name: "Screen recording" }).getAttribute("data-recording");

  it("shows the pill alone, asks for the recording, and calls nothing else", async () => {
    await open();
    expect(await hud.page.evaluate(() => document.getElementById("root")!.children.length)).toBe(1);
    expect(await hud.page.getByText("REC").count()).toBe(1);
    expect(await time()).toBe("0:00");
    expect(await stop().isDisabled()).toBe(true);
    expect(await stop().getAttribute("title")).toBe("Stop recording");
    expect(await hud.page.locator("button").count()).toBe(1);
    // Only the pill takes the pointer; the transparent margin lets clicks through.
    const pointer = await hud.page.evaluate(() => ({
      outer: getComputedStyle(document.querySelector('[data-testid="hud-root"]')!).pointerEvents,
      pill: getComputedStyle(document.querySelector('[role="status"]')!).pointerEvents,
    }));
    expect(pointer).toEqual({ outer: "none", pill: "auto" });
    const commands = new Set(fake.calls.filter((c) => c.window === "hud").map((c) => c.cmd));
    expect([...commands].sort()).toEqual(["plugin:event|emit", "plugin:event|listen"]);
  });

  // The main window answers the HUD's ask with a hud-sync to it. While the HUD's listeners are
  // not yet in place on the native side, such an answer would be lost: the HUD asks only once
  // they are, and shows the recording it is told at once.
  it("asks for the recording once it listens and shows it at once", async () => {
    fake = new FakeNative({ windows: ["main", "hud"] });
    const release = fake.holdListens("hud");
    fake.onPageEvent("vantrel:hud-ready", () => {
      void fake.emitNative("vantrel:hud-sync", { isRecording: true, startTime: T0 - 65_000 }, "hud");
    });
    host = await browser.launch(fake);
    hud = await host.open("hud", "index.html#hud", async (page) => {
      await pauseClock(page, T0);
    });
    await hud.page.getByRole("status", { name: "Screen recording" }).waitFor();
    await expect.poll(() => fake.callsOf("plugin:event|listen").filter((c) => c.window === "hud").length).toBe(3);
    expect(await recording()).toBe("false");
    release();
    // What the HUD shows during the recording: the red dot, the running time, an enabled Stop.
    await expect.poll(recording).toBe("true");
    expect(await time()).toBe("1:05");
    expect(await stop().isEnabled()).toBe(true);
    expect(await hud.page.getByTestId("hud-dot").locator(".bg-red-500").count()).toBe(1);
    expect(fake.emitted.filter((e) => e.event === "vantrel:hud-ready")).toHaveLength(1);
    expect(fake.listenerCount("vantrel:hud-sync", "hud")).toBe(1);
  });

  it("follows hud-sync, started and stopped, and its Stop asks the native side to stop", async () => {
    await open();
    await fake.emitNative("vantrel:hud-sync", { isRecording: true, startTime: T0 - 3_725_000 }, "hud");
    await expect.poll(recording).toBe("true");
    await hud.page.clock.runFor(250);
    await expect.poll(time).toBe("1:02:05");
    expect(await stop().isEnabled()).toBe(true);

    await fake.emitNative("vantrel:recording-stopped", { reason: "user", path: "/v/a.webm" });
    await expect.poll(recording).toBe("false");
    expect(await time()).toBe("0:00");
    expect(await stop().isDisabled()).toBe(true);

    await fake.emitNative("vantrel:recording-started", { filePath: "/v/b.webm", frameRate: 5, startTime: T0 - 65_000 });
    await expect.poll(recording).toBe("true");
    await hud.page.clock.runFor(250);
    await expect.poll(time).toBe("1:05");
    // A wall clock set back a minute, then on an hour, during the recording moves the time not.
    const wall = await hud.page.evaluate(() => Date.now());
    await hud.page.clock.setSystemTime(wall - 60_000);
    await hud.page.clock.runFor(1_000);
    await expect.poll(time).toBe("1:06");
    await hud.page.clock.setSystemTime(wall + 3_600_000);
    await hud.page.clock.runFor(1_000);
    await expect.poll(time).toBe("1:07");
    await stop().click();
    await expect.poll(() => fake.callsOf("stop_screen_recording").map((c) => [c.window, c.args])).toEqual([["hud", {}]]);

    // A sync that turns recording off wins over an earlier start.
    await fake.emitNative("vantrel:hud-sync", { isRecording: false, startTime: null }, "hud");
    await expect.poll(recording).toBe("false");
  });
});
