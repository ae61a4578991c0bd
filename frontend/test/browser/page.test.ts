// The built page in headless Chromium, served with the configured policy and its script hash.
import { describe, expect, it } from "vitest";
import { FakeNative, serializableError } from "../support/fake-native";
import type { BrowserHost } from "./support/host";
import { returningUser } from "./support/flows";
import { CONTENT_SECURITY_POLICY } from "./support/policy";
import { PAGE_BUILD_PRESENT } from "./support/server";
import { browserSuite } from "./support/suite";

describe.runIf(PAGE_BUILD_PRESENT)("the built page", () => {
  const browser = browserSuite({ checkClean: false });
  let host: BrowserHost;

  it("serves under the policy with its script hash", () => {
    expect(CONTENT_SECURITY_POLICY).toHaveLength(485);
    expect(CONTENT_SECURITY_POLICY.split(";").filter((d) => d.trim() !== "")).toHaveLength(12);
    expect(browser.server.manifest.cspScriptHash).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
    expect(browser.server.policy).toContain(
      `script-src 'self' 'unsafe-inline' https://*.googleapis.com https://*.gstatic.com ${browser.server.manifest.cspScriptHash};`,
    );
  });

  it("starts with no policy violation and no request outside its origin but the font import", async () => {
    host = await browser.launch();
    const main = await host.open("main", "index.html");
    await main.page.getByText("Welcome to Vantrel").waitFor();
    await main.page.waitForLoadState("networkidle");

    expect(await host.violations("main")).toEqual([]);
    expect(host.policyConsoleErrors()).toEqual([]);
    expect(main.errors).toEqual([]);
    expect(host.unexpectedOutside()).toEqual([]);
    // The font import was tried (and refused: no network), which proves the requests are watched.
    expect(host.outside.some((url) => new URL(url).hostname === "fonts.googleapis.com")).toBe(true);
    expect(browser.server.requests).toEqual(expect.arrayContaining(["/index.html", `/${browser.server.manifest.script}`, `/${browser.server.manifest.style}`]));

    // The style sheet applies although its web fonts cannot be reached.
    const look = await main.page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return { font: style.fontFamily, background: style.backgroundColor, fonts: document.fonts.check("16px Inter") };
    });
    expect(look.font).toContain("Inter");
    expect(look.font).toContain("sans-serif");
    expect(look.background).not.toBe("rgba(0, 0, 0, 0)");

    // The policy is in force: an inline script is refused and reported.
    const ran = await main.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true";
      document.head.append(script);
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan === true;
    });
    expect(ran).toBe(false);
    await expect.poll(async () => (await host.violations("main")).map((v) => v.directive)).toEqual(["script-src-elem"]);
  });

  it("loads the first screen without the shell's code, and each view's code when it is first shown", async () => {
    const chunk = (name: string) => {
      const found = (browser.server.manifest.chunks ?? []).find((c) => new RegExp(`^assets/${name}-[\\w-]{8}\\.js$`).test(c));
      expect(found, `chunk ${name}`).toBeDefined();
      return `/${found}`;
    };
    const later = ["AppShell", "RegionChooser", "HudApp", "StudioView", "VoiceView", "AccountView", "SettingsView"].map(chunk);
    const requestsSince = (start: number) => browser.server.requests.slice(start);

    // A first start: the onboarding screen needs the entry script (with the gate) only.
    let start = browser.server.requests.length;
    host = await browser.launch();
    let main = await host.open("main", "index.html");
    await main.page.getByText("Welcome to Vantrel").waitFor();
    await main.page.waitForLoadState("networkidle");
    expect(requestsSince(start).filter((path) => later.includes(path))).toEqual([]);
    await host.close();

    // A returning user: the shell and the stored view, then another view when it is chosen.
    start = browser.server.requests.length;
    host = await browser.launch(returningUser({ state: { version: 4, activeView: "studio" } }));
    main = await host.open("main", "index.html");
    await main.page.getByText(/No recordings yet/).waitFor();
    await main.page.waitForLoadState("networkidle");
    const shown = requestsSince(start);
    expect(shown).toEqual(expect.arrayContaining([chunk("AppShell"), chunk("StudioView")]));
    expect(shown.filter((path) => [chunk("VoiceView"), chunk("AccountView"), chunk("SettingsView"), chunk("HudApp")].includes(path))).toEqual([]);

    await main.page.getByTestId("sidebar").getByRole("button", { name: "Account" }).click();
    await main.page.getByText("Profile", { exact: true }).waitFor();
    expect(requestsSince(start)).toContain(chunk("AccountView"));
    expect(requestsSince(start)).not.toContain(chunk("SettingsView"));
    expect(await host.violations("main")).toEqual([]);
    expect(main.errors).toEqual([]);
  });

  it.each([
    ["#hud", true],
    ["", false],
    ["#hud-extra", false],
    ["#hudx", false],
    ["#e2e-bridge", false],
  ])("fragment %j sets hud-mode: %s", async (fragment, hud) => {
    host = await browser.launch();
    const watch = await host.open(hud ? "hud" : "main", `index.html${fragment}`);
    await watch.page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
    const state = await watch.page.evaluate(() => {
      const elements = [document.documentElement, document.body, document.getElementById("root")!];
      return {
        marked: elements.map((e) => e.classList.contains("hud-mode")),
        backgrounds: elements.map((e) => getComputedStyle(e).backgroundColor),
        overflow: elements.map((e) => getComputedStyle(e).overflow),
        heights: elements.map((e) => e.getBoundingClientRect().height),
        viewport: window.innerHeight,
      };
    });
    expect(state.marked).toEqual([hud, hud, hud]);
    if (hud) {
      expect(state.backgrounds).toEqual(["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
      expect(state.overflow).toEqual(["hidden", "hidden", "hidden"]);
      expect(state.heights).toEqual([state.viewport, state.viewport, state.viewport]);
    }
    expect(await host.violations(watch.label)).toEqual([]);
  });

  it("answers the automation bridge with its ok and error shapes", async () => {
    const fake = new FakeNative();
    fake.settings.set("state_v1", '{"version":4}');
    fake.fail("set_selected_server_url_command", "Configuration error: bad url", "CONFIGURATION_ERROR");
    fake.fail("detect_user_region_command", "Region detection timed out");
    host = await browser.launch(fake);
    const main = await host.open("main", "index.html#e2e-bridge", (page) =>
      page.addInitScript(() => {
        (window as unknown as { __VT_E2E_RESULTS__: unknown }).__VT_E2E_RESULTS__ = { before: { status: "ok", result: 0 } };
      }),
    );
    await main.page.waitForFunction(() => typeof (window as unknown as { __VT_E2E_INVOKE__?: unknown }).__VT_E2E_INVOKE__ === "function");

    await main.page.evaluate(() => {
      const send = (detail: unknown) => window.dispatchEvent(new CustomEvent("__VT_E2E_INVOKE__", { detail }));
      send({ id: "ok", command: "get_key_value_command", args: { key: "state_v1" } });
      send({ id: "record", command: "set_selected_server_url_command", args: { url: "ftp://x" } });
      send({ id: "text", command: "detect_user_region_command", args: ["ignored"] });
      send({ id: "unknown", command: "no_such_command" });
      send({ command: "get_key_value_command", args: { key: "ignored" } });
    });
    type Results = Record<string, unknown>;
    const results = () => main.page.evaluate(() => ({ ...(window as unknown as { __VT_E2E_RESULTS__: Results }).__VT_E2E_RESULTS__ }));
    await expect.poll(async () => Object.keys(await results()).length).toBe(5);
    expect(await results()).toEqual({
      before: { status: "ok", result: 0 },
      ok: { status: "ok", result: '{"version":4}' },
      record: { status: "error", error: JSON.stringify(serializableError("CONFIGURATION_ERROR", "Configuration error: bad url")) },
      text: { status: "error", error: "Region detection timed out" },
      unknown: { status: "error", error: "Command no_such_command not found" },
    });
    // The page's own start-up calls (gate, sign-in, updater) aside, each command went on as sent.
    const sent = new Set(["get_key_value_command", "set_selected_server_url_command", "detect_user_region_command", "no_such_command"]);
    expect(fake.calls.filter((c) => sent.has(c.cmd)).map((c) => [c.cmd, c.args])).toEqual([
      ["get_key_value_command", { key: "state_v1" }],
      ["set_selected_server_url_command", { url: "ftp://x" }],
      ["detect_user_region_command", {}],
      ["no_such_command", {}],
    ]);
    expect(await host.violations("main")).toEqual([]);
  });

  it("has no automation bridge without the fragment", async () => {
    host = await browser.launch();
    const main = await host.open("main", "index.html");
    await main.page.getByText("Welcome to Vantrel").waitFor();
    expect(await main.page.evaluate(() => "__VT_E2E_INVOKE__" in window)).toBe(false);
  });
});
