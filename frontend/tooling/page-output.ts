// Vite plug-in that holds the page build to its shape and writes the manifest the native build
// embeds: the page, one ES module entry script, one style sheet and the script chunks the entry
// loads on demand (dynamic import()), nothing inline.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Plugin } from "vite";

export const MANIFEST_NAME = "vantrel-manifest.json";

export interface PageManifest {
  page: string;
  script: string;
  style: string;
  /** The chunks the entry script imports on demand, sorted; each is served beside it. */
  chunks: string[];
  scriptSha256: string;
  scriptSha256Base64: string;
  cspScriptHash: string;
}

const SCRIPT_NAME = /^assets\/index-[A-Za-z0-9_-]{8}\.js$/;
const CHUNK_NAME = /^assets\/[\w$-]+-[\w-]{8}\.js$/;
const STYLE_NAME = /^assets\/index-[A-Za-z0-9_-]{8}\.css$/;

export function checkPageHtml(html: string, script: string, style: string): string[] {
  const problems: string[] = [];
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  if (scripts.length !== 1) problems.push(`expected one script element, found ${scripts.length}`);
  for (const [, attrs, body] of scripts) {
    if (!/\bsrc\s*=/.test(attrs) || body.trim() !== "") problems.push("inline script in the page");
  }
  if (/<style\b/i.test(html)) problems.push("inline style element in the page");
  if (/\sstyle\s*=/i.test(html)) problems.push("inline style attribute in the page");
  if (/\son[a-z]+\s*=/i.test(html)) problems.push("inline event handler in the page");
  if (!html.includes(`src="./${script}"`)) problems.push(`the page does not load ./${script}`);
  if (!html.includes(`href="./${style}"`)) problems.push(`the page does not link ./${style}`);
  return problems;
}

export function pageOutput(): Plugin {
  return {
    name: "vantrel-page-output",
    apply: "build",
    enforce: "post",
    writeBundle(options, bundle) {
      const outDir = options.dir ?? "dist";
      const names = Object.keys(bundle).sort();
      const isEntry = (n: string) => {
        const item = bundle[n];
        return item.type === "chunk" && item.isEntry;
      };
      const entries = names.filter(isEntry);
      const script = entries.length === 1 && SCRIPT_NAME.test(entries[0]) ? entries[0] : undefined;
      const style = names.find((n) => STYLE_NAME.test(n));
      const chunks = names.filter((n) => !isEntry(n) && bundle[n].type === "chunk" && CHUNK_NAME.test(n));
      const problems: string[] = [];
      if (!script) problems.push(`expected one entry script assets/index-<tag>.js, found ${entries.join(", ") || "none"}`);
      if (!style) problems.push("no assets/index-<tag>.css in the output");
      const expected = new Set(["index.html", script, style, ...chunks]);
      const extra = names.filter((n) => !expected.has(n));
      if (extra.length > 0) problems.push(`unexpected output files: ${extra.join(", ")}`);
      if (script && style) {
        const html = readFileSync(path.join(outDir, "index.html"), "utf8");
        problems.push(...checkPageHtml(html, script, style));
      }
      if (problems.length > 0 || !script || !style) {
        this.error(`page build does not have its shape (page, entry script, style sheet, chunks):\n  ${problems.join("\n  ")}`);
      }
      const bytes = readFileSync(path.join(outDir, script));
      const digest = createHash("sha256").update(bytes).digest();
      const manifest: PageManifest = {
        page: "index.html",
        script,
        style,
        chunks,
        scriptSha256: digest.toString("hex"),
        scriptSha256Base64: digest.toString("base64"),
        cspScriptHash: `'sha256-${digest.toString("base64")}'`,
      };
      writeFileSync(path.join(outDir, MANIFEST_NAME), `${JSON.stringify(manifest, null, 2)}\n`);
    },
  };
}
