import { logError } from "@/lib/errors";
import { regionOfServer } from "@/lib/servers";
import { invoke } from "@/native";

export const USER_REGION_KEY = "user_region";

/**
 * The region whose documents the user is checked against: the stored choice, else the region
 * of the selected server (the EU server gives "eu"; the native side decides the same way).
 */
export async function consentRegion(serverUrl: string | null | undefined): Promise<string> {
  try {
    const stored = await invoke<string | null>("get_key_value_command", { key: USER_REGION_KEY });
    if (typeof stored === "string" && stored.trim() !== "") return stored.trim();
  } catch {
    // Fall back to the server's region.
  }
  return regionOfServer(serverUrl);
}

/** Runs the consent check for a newly signed-in user; failures are only reported. */
export async function verifyConsent(userId: string, serverUrl: string | null | undefined): Promise<void> {
  try {
    const region = await consentRegion(serverUrl);
    await invoke("verify_consent_command", { region });
  } catch (error) {
    void logError(error, "AuthFlowManager.consentVerification", { userId });
  }
}
