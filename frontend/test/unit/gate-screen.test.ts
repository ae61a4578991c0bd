import { describe, expect, it } from "vitest";
import { gateScreen, type GateInput } from "@/gate/gate-screen";

const EU = "https://api-eu.vantrel.com";
const base: GateInput = {
  showOnboarding: false,
  serverUrl: EU,
  serverApplied: true,
  regions: null,
  serverFailure: null,
  authLoading: false,
  hasUser: true,
  isTokenExpired: false,
};
const failure = { title: "Server Check Failed", message: "boom" };

describe("what the gate shows", () => {
  it.each<[string, Partial<GateInput>, string]>([
    ["onboarding unknown", { showOnboarding: undefined }, "loading:Initializing Vantrel..."],
    ["server unknown", { serverUrl: undefined, showOnboarding: true }, "loading:Initializing Vantrel..."],
    ["onboarding wins over everything known", { showOnboarding: true, serverUrl: null, regions: [], serverFailure: failure }, "onboarding"],
    ["no server, regions loaded", { serverUrl: null, regions: [{ label: "EU", url: EU }] }, "regions"],
    ["no server, empty region list", { serverUrl: null, regions: [] }, "regions"],
    ["no server, regions failed", { serverUrl: null, serverFailure: failure }, "failure"],
    ["server check failed", { serverUrl: null, serverApplied: false, serverFailure: failure, authLoading: true }, "failure"],
    ["re-apply failed", { serverApplied: false, serverFailure: failure }, "failure"],
    ["server not yet applied", { serverApplied: false }, "loading:Preparing server configuration..."],
    ["sign-in state loading", { authLoading: true }, "loading:Authenticating..."],
    ["no user", { hasUser: false }, "sign-in"],
    ["token marked expired", { isTokenExpired: true }, "sign-in"],
    ["signed in", {}, "shell"],
    ["blank server and a user", { serverUrl: "  " }, "loading:Initializing Vantrel..."],
    ["no server, regions still loading", { serverUrl: null }, "loading:Initializing Vantrel..."],
  ])("%s", (_name, patch, expected) => {
    const screen = gateScreen({ ...base, ...patch });
    expect(screen.kind === "loading" ? `loading:${screen.text}` : screen.kind).toBe(expected);
  });
});
