// The two built-in regional servers of the service (the native side has the same two; the build
// hands their addresses to the page), and what the page derives from a server address.

function builtIn(value: unknown, fallback: string): string {
  return typeof value === "string" && value.trim() !== "" ? trimServerUrl(value) : fallback;
}

/** Trimmed, without trailing "/" characters. */
export function trimServerUrl(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

export const EU_SERVER_URL = builtIn(import.meta.env.VITE_VANTREL_EU_SERVER_URL, "https://api-eu.vantrel.com");
export const US_SERVER_URL = builtIn(import.meta.env.VITE_VANTREL_US_SERVER_URL, "https://api-us.vantrel.com");

function origin(url: string): string | null {
  try {
    const parsed = new URL(trimServerUrl(url));
    return parsed.protocol === "https:" || parsed.protocol === "http:" ? parsed.origin : null;
  } catch {
    return null;
  }
}

/** True when the address names the built-in EU server (scheme, host and port compared). */
export function isEuServer(url: string | null | undefined): boolean {
  if (!url) return false;
  const own = origin(url);
  return own !== null && own === origin(EU_SERVER_URL) && trimServerUrl(new URL(trimServerUrl(url)).pathname) === "";
}

/** The consent region of a server: "eu" for the EU server, "us" for every other. */
export function regionOfServer(url: string | null | undefined): "eu" | "us" {
  return isEuServer(url) ? "eu" : "us";
}

/** The product's web site (terms, privacy). */
export const WEBSITE_URL = builtIn(import.meta.env.VITE_VANTREL_WEBSITE_URL, "https://vantrel.com");
