// The UI kit, the notices and the bridge in headless Chromium, on the harness page served
// under the same policy as the real page.
import { describe, expect, it } from "vitest";
import { FakeNative } from "../support/fake-native";
import type { BrowserHost, PageWatch } from "./support/host";
import { browserSuite } from "./support/suite";

const HARNESS = process.env.VANTREL_HARNESS_DIST ?? "";

// Under ctest the folder is named and must exist; run by hand, the suite skips a missing build.
describe.runIf(HARNESS !== "")("UI kit page", () => {
  const browser = browserSuite({ dist: HARNESS });
  let host: BrowserHost;
  let main: PageWatch;
  let fake: FakeNative;

  async function start(withClock = false) {
    fake = new FakeNative();
    host = await browser.launch(fake);
    main = await host.open("main", "index.html", async (page) => {
      if (withClock) await page.clock.install();
    });
    await main.page.getByRole("heading", { name: "UI kit" }).waitFor();
    if (withClock) {
      // Stop the page's clock: from here on only runFor moves it.
      const now = await main.page.evaluate(() => Date.now());
      await main.page.clock.pauseAt(now + 1000);
    }
  }

  const notices = () => main.page.locator("[data-notification-id]");

  it("shows notices in the top right corner, stacked, and removes them after their time", async () => {
    await start(true);
    const page = main.page;
    await page.getByRole("button", { name: "Show info" }).click();
    await page.getByRole("button", { name: "Show success" }).click();
    await expect.poll(() => notices().count()).toBe(2);
    await expect.poll(() => notices().first().textContent()).toContain("Notice info");

    const [first, second] = [await notices().nth(0).boundingBox(), await notices().nth(1).boundingBox()];
    const width = page.viewportSize()!.width;
    expect(first!.y).toBe(16);
    expect(first!.x + first!.width).toBe(width - 16);
    expect(first!.width).toBeLessThanOrEqual(420 - 32);
    expect(second!.y).toBe(first!.y + first!.height + 12);
    expect(await notices().nth(0).getByRole("button", { name: "Dismiss" }).count()).toBe(1);
    expect(await page.locator('[data-notification-type="success"] svg').count()).toBeGreaterThan(0);

    await page.clock.runFor(4_900);
    expect(await notices().count()).toBe(2);
    await page.clock.runFor(200);
    await expect.poll(() => notices().count()).toBe(0);
  });

  it("keeps sticky and persistent notices until they are dismissed", async () => {
    await start(true);
    const page = main.page;
    await page.getByRole("button", { name: "Show sticky" }).click();
    await page.getByRole("button", { name: "Show persistent" }).click();
    await page.clock.runFor(120_000);
    await expect.poll(() => notices().count()).toBe(2);
    await notices().filter({ hasText: "Sticky notice" }).getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => notices().count()).toBe(1);
    await page.getByRole("button", { name: "Install Update" }).click();
    await expect.poll(() => notices().filter({ hasText: "Installing" }).count()).toBe(1);
    await page.getByRole("button", { name: "Dismiss persistent" }).click();
    await expect.poll(() => notices().filter({ hasText: "Update Available" }).count()).toBe(0);
  });

  it("shows an error for 8 s and reports it to the native error log", async () => {
    await start(true);
    const page = main.page;
    await page.getByRole("button", { name: "Report error" }).click();
    const error = page.locator('[data-notification-type="error"]');
    await expect.poll(() => error.textContent()).toContain("Unexpected Error");
    expect(await error.textContent()).toContain("Checkout session expired. Please start the checkout process again.");
    await expect.poll(() => fake.callsOf("log_client_error").length).toBe(1);
    expect(fake.callsOf("log_client_error")[0].args).toEqual({
      level: "ERROR",
      errorType: "UNKNOWN_ERROR",
      message: "Checkout session expired. Please start the checkout process again.",
      context: "Harness",
      metadata: '{"errorType":"UNKNOWN_ERROR"}',
    });
    await page.clock.runFor(7_900);
    expect(await error.count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => error.count()).toBe(0);
  });

  it("works its controls: busy button, switch, slider, drop-down, dialogs, collapsible", async () => {
    await start();
    const page = main.page;
    const busy = page.getByRole("button", { name: "Busy button" });
    expect(await busy.isEnabled()).toBe(true);
    await page.getByRole("button", { name: "Toggle busy" }).click();
    await expect.poll(() => busy.isDisabled()).toBe(true);
    expect(await busy.locator("svg.animate-spin").count()).toBe(1);

    await page.getByRole("switch", { name: "Demo switch" }).click();
    await expect.poll(() => page.getByTestId("switch-state").textContent()).toBe("on");

    await page.getByRole("slider").focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => page.getByTestId("slider-value").textContent()).toBe("7");

    await page.getByRole("combobox", { name: "Server region" }).click();
    await page.getByRole("option", { name: "United States" }).click();
    await expect.poll(() => page.getByTestId("region-value").textContent()).toBe("us");

    await page.getByRole("button", { name: "Open dialog" }).click();
    await page.getByRole("dialog", { name: "Dialog title" }).waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);

    await page.getByRole("button", { name: "Open confirmation" }).click();
    await page.getByRole("dialog", { name: "Delete recording?" }).getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.getByTestId("confirmed").textContent()).toBe("confirmed");

    await page.getByRole("button", { name: "Show details" }).click();
    await page.getByText("Collapsible content").waitFor();
  });

  it("sends raw bytes with their headers through the IPC scheme", async () => {
    await start();
    fake.reply("append_binary_file_raw_command", null);
    await main.page.getByRole("button", { name: "Append bytes" }).click();
    await expect.poll(() => main.page.getByTestId("bridge-outcome").textContent()).toBe("ok:null");
    const [call] = fake.callsOf("append_binary_file_raw_command");
    expect([...call.raw!.body]).toEqual(Array.from({ length: 256 }, (_, i) => i));
    expect(call.raw!.headers["x-file-path"]).toBe("/tmp/recording.webm");
    expect(call.raw!.headers["content-type"]).toBe("application/octet-stream");

    fake.fail("append_binary_file_raw_command", "Validation error: Missing x-file-path header", "VALIDATION_ERROR");
    await main.page.getByRole("button", { name: "Append bytes" }).click();
    await expect
      .poll(() => main.page.getByTestId("bridge-outcome").textContent())
      .toBe('error:{"code":"VALIDATION_ERROR","message":"Validation error: Missing x-file-path header","details":null}');
  });

  it("opens a second window and relays events addressed to it", async () => {
    await start();
    await main.page.getByRole("button", { name: "Sync HUD" }).click();
    await expect.poll(() => host.pages.has("hud")).toBe(true);
    const hud = host.pages.get("hud")!;
    await hud.page.locator('[data-ready="yes"]').waitFor();
    expect(fake.windows.get("hud")).toMatchObject({ url: "index.html#hud", visible: true });
    expect(await hud.page.evaluate(() => document.documentElement.classList.contains("hud-mode"))).toBe(true);

    // The first sync may have gone out before the new window listened; sync again.
    await main.page.getByRole("button", { name: "Sync HUD" }).click();
    await expect.poll(() => hud.page.getByTestId("hud-events").textContent()).toContain('{"isRecording":true,"startTime":1234}');
    await fake.emitNative("vantrel:hud-sync", { isRecording: false, startTime: null }, "hud");
    await expect.poll(() => hud.page.getByTestId("hud-events").textContent()).toContain('{"isRecording":false,"startTime":null}');
    expect(await host.violations("hud")).toEqual([]);
    expect(fake.emitted.filter((e) => e.target === "hud").map((e) => e.from)).toEqual(["main", "main", "native"]);
  });
});
