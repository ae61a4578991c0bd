// Serves a page build on 127.0.0.1 the way the program's asset protocol does: exact paths from
// the build, every unknown path answered with the page, the policy sent with the page.
import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { CONTENT_SECURITY_POLICY, servedPolicy } from "./policy";

/** The page build the browser suites run against. */
export const DIST = process.env.VANTREL_PAGE_DIST ?? path.resolve(__dirname, "../../../dist");

/** Under ctest the folder is named and must exist; run by hand, a suite skips a missing build. */
export const PAGE_BUILD_PRESENT =
  process.env.VANTREL_PAGE_DIST !== undefined || existsSync(path.join(DIST, "vantrel-manifest.json"));

export interface PageManifest {
  page: string;
  script: string;
  style: string;
  /** The script chunks the entry loads on demand (none in a build without dynamic imports). */
  chunks?: string[];
  cspScriptHash: string;
}

export interface PageServer {
  origin: string;
  manifest: PageManifest;
  policy: string;
  /** Paths requested, in order. */
  requests: string[];
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

export async function startPageServer(distDir: string): Promise<PageServer> {
  const manifest = JSON.parse(readFileSync(path.join(distDir, "vantrel-manifest.json"), "utf8")) as PageManifest;
  const files = new Map<string, Buffer>();
  for (const name of [manifest.page, manifest.script, manifest.style, ...(manifest.chunks ?? [])]) {
    files.set(`/${name}`, readFileSync(path.join(distDir, name)));
  }
  const policy = servedPolicy(CONTENT_SECURITY_POLICY, [manifest.cspScriptHash]);
  const requests: string[] = [];
  const server: Server = createServer((request, response) => {
    const pathname = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    requests.push(pathname);
    const key = files.has(pathname) ? pathname : "/index.html";
    const type = TYPES[path.extname(key)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (key.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(files.get(key));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    manifest,
    policy,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
