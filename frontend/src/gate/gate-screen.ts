// What the start gate shows for its state: the first rule that holds wins.

export interface ServerRegionInfo {
  label: string;
  url: string;
}

/** A server step that failed and left nothing to wait for; shown with a Retry. */
export interface GateFailure {
  title: string;
  message: string;
}

export interface GateInput {
  /** undefined: not known yet. */
  showOnboarding: boolean | undefined;
  /** undefined: not known yet; null: none selected. */
  serverUrl: string | null | undefined;
  serverApplied: boolean;
  regions: readonly ServerRegionInfo[] | null;
  serverFailure: GateFailure | null;
  authLoading: boolean;
  hasUser: boolean;
  isTokenExpired: boolean;
}

export type GateScreen =
  | { kind: "loading"; text: string }
  | { kind: "onboarding" }
  | { kind: "regions" }
  | { kind: "failure"; failure: GateFailure }
  | { kind: "sign-in" }
  | { kind: "shell" };

export const INITIALIZING_TEXT = "Initializing Vantrel...";
export const PREPARING_SERVER_TEXT = "Preparing server configuration...";
export const AUTHENTICATING_TEXT = "Authenticating...";

export function gateScreen(input: GateInput): GateScreen {
  const { showOnboarding, serverUrl } = input;
  if (showOnboarding === undefined || serverUrl === undefined) return { kind: "loading", text: INITIALIZING_TEXT };
  if (showOnboarding) return { kind: "onboarding" };
  if (serverUrl === null && input.regions !== null) return { kind: "regions" };
  // A failed server step would otherwise leave a loading screen with nothing more to come.
  if (input.serverFailure) return { kind: "failure", failure: input.serverFailure };
  if (serverUrl !== null && !input.serverApplied) return { kind: "loading", text: PREPARING_SERVER_TEXT };
  if (input.authLoading) return { kind: "loading", text: AUTHENTICATING_TEXT };
  if ((!input.hasUser || input.isTokenExpired) && serverUrl !== null) return { kind: "sign-in" };
  if (serverUrl !== null && serverUrl.trim() !== "") return { kind: "shell" };
  return { kind: "loading", text: INITIALIZING_TEXT };
}
