// Headless Chromium (Debian's) driven by playwright-core, with the fake native side attached
// to every page through the bridge protocol: JSON invokes through a binding, replies and
// callbacks through __VANTREL__.receive, raw-body invokes as POSTs to <origin>/__ipc/.
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium, type BrowserContext, type CDPSession, type ConsoleMessage, type Page } from "playwright-core";
import type { HostMessage } from "../../../src/native";
import { FakeNative, type FakeWindow } from "../../support/fake-native";
import { FONT_HOSTS } from "./policy";

export const CHROMIUM = process.env.VANTREL_CHROMIUM ?? "/usr/bin/chromium";

import { HANG_GUARD_MS } from "../../support/hang-guard";

export { HANG_GUARD_MS };

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface PageWatch {
  page: Page;
  label: string;
  console: ConsoleMessage[];
  errors: Error[];
}

export interface Violation {
  directive: string;
  blocked: string;
  sample: string;
}

/** Runs before any page script: the bridge the host injects and a policy violation log. */
function initScript(label: string, invokeKey: string, ipcBase: string): string {
  return `(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
    });
    window.__VANTREL__ = {
      protocol: 1,
      invokeKey: ${JSON.stringify(invokeKey)},
      windowLabel: ${JSON.stringify(label)},
      ipcBase: ${JSON.stringify(ipcBase)},
      postMessage: (text) => window.__vantrelHostPost(text),
    };
  })();`;
}

export class BrowserHost {
  readonly fake: FakeNative;
  readonly pages = new Map<string, PageWatch>();
  /** Every request that left the page's own origin. */
  readonly outside: string[] = [];
  private readonly labels = new WeakMap<Page, string>();
  /**
   * page.evaluate counts as a user gesture, so every message delivered that way gives the page
   * transient activation, which a real host's messages never do. When set, messages go through
   * the protocol without one (their answers may then overtake the page's next invocations).
   */
  deliverWithoutGesture = false;
  private readonly sessions = new WeakMap<Page, CDPSession>();

  private constructor(
    readonly context: BrowserContext,
    readonly origin: string,
    private readonly userDataDir: string,
    fake: FakeNative,
  ) {
    this.fake = fake;
    fake.transport = {
      deliver: (label, message) => this.deliver(label, message),
      openWindow: (window) => this.openWindow(window),
    };
  }

  /** `extraArgs`: more Chromium switches (for example its fake capture devices). */
  static async launch(origin: string, fake = new FakeNative(), extraArgs: readonly string[] = []): Promise<BrowserHost> {
    const userDataDir = mkdtempSync(path.join(os.tmpdir(), "vantrel-chromium-"));
    const context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...extraArgs],
      viewport: { width: 1200, height: 800 },
      timeout: HANG_GUARD_MS,
    });
    context.setDefaultTimeout(HANG_GUARD_MS);
    context.setDefaultNavigationTimeout(HANG_GUARD_MS);
    const host = new BrowserHost(context, origin, userDataDir, fake);
    await context.exposeBinding("__vantrelHostPost", async ({ page }, text: string) => {
      await fake.receive(host.labels.get(page) ?? "unknown", text);
    });
    await context.route(
      (url) => url.origin !== origin,
      (route) => {
        host.outside.push(route.request().url());
        return route.abort("internetdisconnected");
      },
    );
    await context.route(`${origin}/__ipc/**`, async (route) => {
      const request = route.request();
      const page = request.frame().page();
      const cmd = decodeURIComponent(new URL(request.url()).pathname.slice("/__ipc/".length));
      const answer = await fake.receiveRaw(
        host.labels.get(page) ?? "unknown",
        cmd,
        await request.allHeaders(),
        new Uint8Array(request.postDataBuffer() ?? Buffer.alloc(0)),
      );
      await route.fulfill({
        status: answer.status,
        contentType: answer.contentType,
        headers: { "Access-Control-Allow-Origin": origin },
        body: answer.body,
      });
    });
    return host;
  }

  /** Opens a page as the window `label` (its init script runs before the page's own). */
  async open(label: string, pathAndFragment: string, beforeLoad?: (page: Page) => Promise<unknown>): Promise<PageWatch> {
    const page = this.context.pages().find((p) => p.url() === "about:blank" && !this.labels.has(p)) ?? (await this.context.newPage());
    this.labels.set(page, label);
    const watch: PageWatch = { page, label, console: [], errors: [] };
    page.on("console", (message) => watch.console.push(message));
    page.on("pageerror", (error) => watch.errors.push(error));
    await page.addInitScript({ content: initScript(label, this.fake.invokeKey, `${this.origin}/__ipc/`) });
    if (beforeLoad) await beforeLoad(page);
    this.pages.set(label, watch);
    await page.goto(new URL(pathAndFragment, `${this.origin}/`).href);
    return watch;
  }

  async violations(label: string): Promise<Violation[]> {
    const watch = this.pages.get(label);
    if (!watch) return [];
    return watch.page.evaluate(() => (window as unknown as { __cspViolations: Violation[] }).__cspViolations);
  }

  /** Requests outside the origin other than the style sheet's font import. */
  unexpectedOutside(): string[] {
    return this.outside.filter((url) => !FONT_HOSTS.includes(new URL(url).hostname));
  }

  policyConsoleErrors(): string[] {
    return [...this.pages.values()].flatMap((watch) =>
      watch.console.map((m) => m.text()).filter((text) => text.includes("Content Security Policy")),
    );
  }

  async close(): Promise<void> {
    await this.context.close();
    rmSync(this.userDataDir, { recursive: true, force: true });
  }

  private async deliver(label: string, message: HostMessage): Promise<void> {
    const watch = this.pages.get(label);
    if (!watch || watch.page.isClosed()) return;
    if (!this.deliverWithoutGesture) {
      await watch.page.evaluate((m) => window.__VANTREL__?.receive?.(m), message).catch(() => {});
      return;
    }
    try {
      let session = this.sessions.get(watch.page);
      if (!session) {
        session = await this.context.newCDPSession(watch.page);
        this.sessions.set(watch.page, session);
      }
      await session.send("Runtime.evaluate", {
        expression: `window.__VANTREL__?.receive?.(${JSON.stringify(message)})`,
        userGesture: false,
      });
    } catch {
      // The page has gone.
    }
  }

  private async openWindow(window: FakeWindow): Promise<void> {
    // The new window loads while its creator is still waiting for the answer.
    void this.open(window.label, window.url).catch((error: unknown) => {
      console.error(`could not open the window ${window.label}:`, error);
    });
  }
}
