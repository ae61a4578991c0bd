// What every browser suite sets up the same way: one page server for the suite, a Chromium for
// each test against it with the fake native side attached, and the end of each test: the
// watched window broke no policy and threw nothing, no request left the origin but those
// expected, then every browser the test launched closes, however the test ended.
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import { FakeNative } from "../../support/fake-native";
import { startPage, type StartOptions } from "./flows";
import { BrowserHost, type PageWatch } from "./host";
import { DIST, startPageServer, type PageServer } from "./server";

/** Local-file URLs of the program's asset scheme (a recording's preview), which the browser lacks. */
export const assetRequest = (url: string): boolean => url.startsWith("asset://localhost/");

export interface BrowserSuiteOptions {
  /** The build the suite's server serves (the page's by default). */
  dist?: string;
  /** The window whose policy violations and errors end each test ("main" by default). */
  window?: string;
  /** Requests outside the origin a test may make besides the style sheet's font import. */
  expectedOutside?: (url: string) => boolean;
  /** Off for a suite whose tests check the page's policy themselves (and break it on purpose). */
  checkClean?: boolean;
}

export interface BrowserSuite {
  /** The suite's page server (started before its first test). */
  readonly server: PageServer;
  /** A Chromium against the suite's server, closed at the test's end. */
  launch(fake?: FakeNative, extraArgs?: readonly string[]): Promise<BrowserHost>;
  /** A Chromium with the main window opened by the shared start-up (flows.ts's startPage). */
  start(fake?: FakeNative, options?: StartOptions): Promise<{ host: BrowserHost; main: PageWatch }>;
}

/** Call at the top of a suite's describe: registers its hooks and gives its tests their browsers. */
export function browserSuite(options: BrowserSuiteOptions = {}): BrowserSuite {
  const { dist = DIST, window = "main", expectedOutside = () => false, checkClean = true } = options;
  let server: PageServer | undefined;
  let launched: BrowserHost[] = [];

  beforeAll(async () => {
    server = await startPageServer(dist);
  });
  afterAll(async () => {
    await server?.close();
  });
  afterEach(async () => {
    const hosts = launched;
    launched = [];
    const last = hosts.at(-1);
    try {
      if (last && checkClean) {
        expect(await last.violations(window)).toEqual([]);
        expect(last.policyConsoleErrors()).toEqual([]);
        expect(last.unexpectedOutside().filter((url) => !expectedOutside(url))).toEqual([]);
        expect(last.pages.get(window)?.errors ?? []).toEqual([]);
      }
    } finally {
      for (const host of hosts) await host.close();
    }
  });

  const suite: BrowserSuite = {
    get server() {
      if (!server) throw new Error("the suite's page server has not started");
      return server;
    },
    async launch(fake = new FakeNative(), extraArgs = []) {
      const host = await BrowserHost.launch(suite.server.origin, fake, extraArgs);
      launched.push(host);
      return host;
    },
    async start(fake = new FakeNative(), startOptions = {}) {
      const host = await suite.launch(fake);
      return { host, main: await startPage(host, startOptions) };
    },
  };
  return suite;
}
