import { openUrl } from "@/native";

/** Only web pages leave the program; anything else a server might send is refused here. */
export function isWebUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === "https:" || parsed.protocol === "http:") && parsed.hostname !== "";
  } catch {
    return false;
  }
}

/**
 * Opens an outside page in the user's browser through the native opener. Rejects, without
 * asking the native side, when the URL is not an http(s) address.
 */
export async function openExternalUrl(url: unknown): Promise<void> {
  if (!isWebUrl(url)) {
    throw new Error("Refused to open a link that is not a web address");
  }
  await openUrl(url);
}
