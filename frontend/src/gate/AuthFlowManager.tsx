import { Component, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { AuthTokenRefresher } from "@/auth/AuthTokenRefresher";
import { useAuth } from "@/auth/AuthProvider";
import { verifyConsent } from "@/auth/consent";
import { LoginPage } from "@/auth/LoginPage";
import { useNotification } from "@/components/notifications/NotificationProvider";
import { createUserFriendlyErrorMessage, extractErrorInfo, logError } from "@/lib/errors";
import { lazyComponent } from "@/lib/lazy-component";
import { isTimeLimitError, withTimeLimit } from "@/lib/time-limit";
import { invoke } from "@/native";
import { gateScreen, type GateFailure, type ServerRegionInfo } from "./gate-screen";
import { GateFailureScreen, LoadingScreen, OnboardingFlow, StartupErrorScreen } from "./screens";

// The shell (its providers and views) is a chunk of its own: the gate's screens come up without it.
// It loads as soon as a signed-in user is known, beside the gate's remaining checks.
const AppShell = lazyComponent(() => import("@/shell/AppShell").then((m) => m.AppShell));
const RegionChooser = lazyComponent(() => import("./RegionChooser").then((m) => m.RegionChooser));

export const SERVER_CHECK_LIMIT_MS = 5_000;
export const REGIONS_LIMIT_MS = 5_000;
/** Telling the native side the server rebuilds its clients; it gets this long. */
export const SERVER_APPLY_LIMIT_MS = 15_000;
export const GATE_SAFETY_MS = 15_000;

const SERVER_CHECK_TIMEOUT = "Server check timeout";
const REGIONS_TIMEOUT = "Regions fetch timeout";
const SERVER_APPLY_TIMEOUT = "Server configuration timeout";

function userMessage(error: unknown, subject: string): string {
  return createUserFriendlyErrorMessage(extractErrorInfo(error), subject);
}

function regionList(value: unknown): ServerRegionInfo[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is ServerRegionInfo =>
      typeof item === "object" && item !== null && typeof item.label === "string" && typeof item.url === "string",
  );
}

/** The start gate: loading, onboarding, the server region, the sign-in, then the shell. */
export function AuthFlowManager() {
  const auth = useAuth();
  const { showNotification } = useNotification();
  const [showOnboarding, setShowOnboarding] = useState<boolean | undefined>(undefined);
  const [serverUrl, setServerUrl] = useState<string | null | undefined>(undefined);
  const [serverApplied, setServerApplied] = useState(false);
  const [regions, setRegions] = useState<ServerRegionInfo[] | null>(null);
  const [serverFailure, setServerFailure] = useState<GateFailure | null>(null);
  const generation = useRef(0);
  const serverUrlRef = useRef(serverUrl);
  serverUrlRef.current = serverUrl;

  const checkServerSelection = useCallback(async () => {
    const run = ++generation.current;
    const current = () => run === generation.current;
    setServerFailure(null);
    let url: string | null;
    try {
      url = await withTimeLimit(
        invoke<string | null>("get_selected_server_url_command"),
        SERVER_CHECK_LIMIT_MS,
        SERVER_CHECK_TIMEOUT,
      );
    } catch (error) {
      if (!current()) return;
      setServerUrl(null);
      setServerApplied(false);
      void logError(error, "AuthFlowManager.checkServerSelection");
      if (isTimeLimitError(error, SERVER_CHECK_TIMEOUT)) {
        const message = "Server check timed out. The app may be having connectivity issues.";
        showNotification({ title: "Server Check Timeout", message, type: "warning" });
        setServerFailure({ title: "Server Check Timeout", message });
      } else {
        const message = userMessage(error, "server selection");
        showNotification({ title: "Server Check Failed", message, type: "warning" });
        setServerFailure({ title: "Server Check Failed", message });
      }
      return;
    }
    if (!current()) return;

    if (typeof url === "string" && url.trim() !== "") {
      setServerUrl(url);
      setServerApplied(false);
      try {
        await withTimeLimit(invoke("set_selected_server_url_command", { url }), SERVER_APPLY_LIMIT_MS, SERVER_APPLY_TIMEOUT);
        if (current()) setServerApplied(true);
      } catch (error) {
        if (!current()) return;
        void logError(error, "AuthFlowManager.checkServerSelection.syncServerUrl");
        const message = userMessage(error, "server configuration");
        showNotification({ title: "Server Initialization Failed", message, type: "warning" });
        setServerFailure({ title: "Server Initialization Failed", message });
      }
      return;
    }

    setServerUrl(null);
    try {
      const list = await withTimeLimit(invoke<unknown>("get_available_regions_command"), REGIONS_LIMIT_MS, REGIONS_TIMEOUT);
      if (current()) setRegions(regionList(list));
    } catch (error) {
      if (!current()) return;
      void logError(error, "AuthFlowManager.checkServerSelection.getRegions");
      const message = userMessage(error, "available server regions");
      showNotification({ title: "Server Region Error", message, type: "error" });
      setServerFailure({ title: "Server Region Error", message });
    }
  }, [showNotification]);

  const retryServerCheck = useCallback(() => {
    setServerUrl(undefined);
    setServerApplied(false);
    setRegions(null);
    void checkServerSelection();
  }, [checkServerSelection]);

  // The two checks, once per page start.
  useEffect(() => {
    let cancelled = false;
    void checkServerSelection();
    void (async () => {
      try {
        const completed = await invoke<boolean>("is_onboarding_completed_command");
        if (!cancelled) setShowOnboarding(!completed);
      } catch (error) {
        if (cancelled) return;
        void logError(error, "AuthFlowManager.checkOnboardingStatus");
        setShowOnboarding(true);
        showNotification({ title: "Setup Check Failed", message: userMessage(error, "setup status"), type: "warning" });
      }
    })();
    return () => {
      cancelled = true;
      generation.current += 1;
    };
  }, [checkServerSelection, showNotification]);

  // Nothing that is still unknown after this long stays unknown.
  useEffect(() => {
    if (showOnboarding !== undefined && serverUrl !== undefined) return;
    const timer = setTimeout(() => {
      setShowOnboarding((value) => value ?? false);
      if (serverUrlRef.current === undefined) {
        generation.current += 1;
        setServerUrl(null);
        setServerApplied(false);
        setServerFailure({
          title: "Server Check Timeout",
          message: "Server check timed out. The app may be having connectivity issues.",
        });
      }
    }, GATE_SAFETY_MS);
    return () => clearTimeout(timer);
  }, [showOnboarding, serverUrl]);

  const completeOnboarding = useCallback(async () => {
    try {
      await invoke("set_onboarding_completed_command");
      setShowOnboarding(false);
      showNotification({ title: "Setup Complete", message: "Vantrel is ready to use!", type: "success" });
    } catch (error) {
      void logError(error, "AuthFlowManager.handleOnboardingComplete");
      setShowOnboarding(false);
      showNotification({
        title: "Setup Save Warning",
        message: `${userMessage(error, "setup preferences")} This won't affect functionality.`,
        type: "warning",
      });
    }
  }, [showNotification]);

  const selectServer = useCallback(
    async (url: string) => {
      const run = ++generation.current;
      setServerApplied(false);
      try {
        await withTimeLimit(invoke("set_selected_server_url_command", { url }), SERVER_APPLY_LIMIT_MS, SERVER_APPLY_TIMEOUT);
        if (run !== generation.current) return;
        setServerFailure(null);
        setServerUrl(url);
        setServerApplied(true);
        showNotification({ title: "Server Selected", message: "Server region has been updated successfully", type: "success" });
      } catch (error) {
        if (run !== generation.current) return;
        setServerUrl(null);
        void logError(error, "AuthFlowManager.handleServerSelection");
        showNotification({ title: "Server Selection Failed", message: userMessage(error, "server selection"), type: "error" });
      }
    },
    [showNotification],
  );

  // The consent check, for each user that a check, refresh or sign-in brings.
  // It waits for the server to be known, since the server's region is its fallback.
  const user = auth.user;
  const consentCheckedFor = useRef<typeof user>(null);
  useEffect(() => {
    if (!user || typeof serverUrl !== "string" || consentCheckedFor.current === user) return;
    consentCheckedFor.current = user;
    void verifyConsent(user.id, serverUrl);
  }, [user, serverUrl]);

  useEffect(() => {
    if (user) void AppShell.preload().catch(() => {});
  }, [user]);

  const screen = gateScreen({
    showOnboarding,
    serverUrl,
    serverApplied,
    regions,
    serverFailure,
    authLoading: auth.loading,
    hasUser: auth.user !== null,
    isTokenExpired: auth.isTokenExpired,
  });

  let shown: ReactNode;
  switch (screen.kind) {
    case "loading":
      shown = <LoadingScreen text={screen.text} />;
      break;
    case "onboarding":
      shown = <OnboardingFlow onComplete={completeOnboarding} />;
      break;
    case "regions":
      shown = <RegionChooser regions={regions ?? []} onSelect={selectServer} />;
      break;
    case "failure":
      shown = <GateFailureScreen failure={screen.failure} onRetry={retryServerCheck} />;
      break;
    case "sign-in":
      shown = <LoginPage />;
      break;
    case "shell":
      shown = <AppShell />;
      break;
  }
  return (
    <>
      {auth.user ? <AuthTokenRefresher /> : null}
      {shown}
    </>
  );
}

/** Shows the startup error panel when building the gate throws. */
export class GateBoundary extends Component<{ children?: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    void logError(error, "Auth Flow - Critical Initialization Error");
  }

  render() {
    return this.state.failed ? <StartupErrorScreen /> : this.props.children;
  }
}
