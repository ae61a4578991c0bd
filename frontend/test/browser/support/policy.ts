// The content security policy the program serves its pages with, and the way the framework
// adds the asset table's hashes to it for an HTML page.

export const CONTENT_SECURITY_POLICY =
  "default-src 'self' blob:; object-src 'none'; base-uri 'none'; " +
  "connect-src 'self' ipc: http://ipc.localhost https: ws: wss:; " +
  "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; " +
  "script-src 'self' 'unsafe-inline' https://*.googleapis.com https://*.gstatic.com; " +
  "frame-src 'self' https:; font-src 'self' data: https://fonts.gstatic.com; " +
  "img-src 'self' asset: http://asset.localhost; media-src 'self' asset: http://asset.localhost; " +
  "worker-src 'self' blob:; child-src 'self' blob:;";

/** Hosts of the style sheet's web-font import; the page must work without them. */
export const FONT_HOSTS = ["fonts.googleapis.com", "fonts.gstatic.com"];

/** The policy with the page's script hashes added to script-src ("'self'" first if missing). */
export function servedPolicy(policy: string, scriptHashes: readonly string[]): string {
  const directives = policy
    .split(";")
    .map((d) => d.trim())
    .filter((d) => d !== "");
  return `${directives
    .map((directive) => {
      const [name, ...sources] = directive.split(/\s+/);
      if (name !== "script-src" || scriptHashes.length === 0) return directive;
      const extended = sources.includes("'self'") ? [...sources] : [...sources, "'self'"];
      return [name, ...extended, ...scriptHashes].join(" ");
    })
    .join("; ")};`;
}
