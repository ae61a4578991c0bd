import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { getErrorMessage, logError } from "@/lib/errors";
import { openExternalUrl } from "@/lib/open-url";
import { withTimeLimit } from "@/lib/time-limit";
import { invoke } from "@/native";
import { expiryOrDefault, isAuthenticationFailure, isPassingFailure, tokenExpiry } from "./token";

/** The signed-in user as the native side describes it. */
export interface FrontendUser {
  id: string;
  email: string;
  name: string | null;
  role: string;
}

export interface AuthState {
  user: FrontendUser | null;
  token: string | null;
  tokenExpiresAt: number | null;
  loading: boolean;
  error: string | null;
  isTokenExpired: boolean;
}

export interface AuthContextValue extends AuthState {
  signIn(providerHint: string): Promise<void>;
  signOut(): Promise<void>;
  /** Used by the token renewal: the user must sign in again. */
  markTokenExpired(): void;
}

export const STORED_TOKEN_CHECK_LIMIT_MS = 30_000;
export const TOKEN_VALIDATION_LIMIT_MS = 10_000;
export const SIGN_IN_MAX_CHECKS = 60;
export const SIGN_IN_LIMIT_MS = 150_000;
export const SIGN_IN_FAST_CHECKS = 30;
export const SIGN_IN_FAST_DELAY_MS = 2_000;
export const SIGN_IN_SLOW_DELAY_MS = 3_000;

export const SIGN_IN_TIMEOUT_TEXT = "Authentication timed out. Please close the browser tab and try again.";
export const INIT_TIMEOUT_TEXT = "Authentication initialization timed out. Please try refreshing the app.";

const INITIAL_STATE: AuthState = {
  user: null,
  token: null,
  tokenExpiresAt: null,
  loading: true,
  error: null,
  isTokenExpired: false,
};

const SIGNED_OUT = { user: null, token: null, tokenExpiresAt: null, loading: false } as const;

const AuthContext = createContext<AuthContextValue | null>(null);

/** The state after a patch: a new user and token together clear the renewal's mark. */
function applyPatch(state: AuthState, patch: Partial<AuthState>): AuthState {
  const next = { ...state, ...patch };
  const changed = ("user" in patch && patch.user !== state.user) || ("token" in patch && patch.token !== state.token);
  if (changed && next.user && next.token) next.isTokenExpired = false;
  return next;
}

export function AuthProvider({ children }: { children?: ReactNode }) {
  const [state, setState] = useState<AuthState>(INITIAL_STATE);
  const mounted = useRef(true);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const update = useCallback((patch: Partial<AuthState>) => {
    if (mounted.current) setState((current) => applyPatch(current, patch));
  }, []);

  // The stored-token check, once per page start.
  useEffect(() => {
    mounted.current = true;
    const signal = { cancelled: false };
    const apply = (patch: Partial<AuthState>) => {
      if (!signal.cancelled) update(patch);
    };
    const limit = setTimeout(() => {
      if (signal.cancelled) return;
      signal.cancelled = true;
      update({ loading: false, error: INIT_TIMEOUT_TEXT, user: null });
    }, STORED_TOKEN_CHECK_LIMIT_MS);

    void (async () => {
      try {
        const stored = await invoke<string | null>("get_app_jwt");
        if (signal.cancelled) return;
        if (!stored) {
          apply({ ...SIGNED_OUT, error: null });
          return;
        }
        let lookupFailure: unknown;
        try {
          const user = await withTimeLimit(
            invoke<FrontendUser>("get_user_info_with_app_jwt"),
            TOKEN_VALIDATION_LIMIT_MS,
            "Token validation timeout",
          );
          apply({ user, token: stored, tokenExpiresAt: expiryOrDefault(stored, Date.now()), loading: false, error: null });
          return;
        } catch (failure) {
          lookupFailure = failure;
        }
        if (signal.cancelled) return;
        let errorText = getErrorMessage(lookupFailure) || "Failed to validate stored token";

        if (isAuthenticationFailure(lookupFailure, { countTokenExpired: true })) {
          try {
            await invoke("refresh_app_jwt_auth0");
            const fresh = await invoke<string | null>("get_app_jwt");
            const user = await invoke<FrontendUser>("get_user_info_with_app_jwt");
            apply({ user, token: fresh, tokenExpiresAt: expiryOrDefault(fresh, Date.now()), loading: false, error: null });
            return;
          } catch (failure) {
            errorText = getErrorMessage(failure) || errorText;
          }
          if (signal.cancelled) return;
        }

        if (isPassingFailure(lookupFailure)) {
          // Kept for a later start: the network may be back by then.
          apply({ user: null, token: stored, tokenExpiresAt: tokenExpiry(stored), loading: false, error: errorText });
          return;
        }
        try {
          await invoke("set_app_jwt", {});
          apply({ ...SIGNED_OUT, error: errorText });
        } catch {
          apply({ ...SIGNED_OUT, error: "Failed to clear invalid token and initialize auth." });
        }
      } catch (failure) {
        apply({ loading: false, error: getErrorMessage(failure) || "Failed to initialize authentication", user: null });
      } finally {
        if (!signal.cancelled) clearTimeout(limit);
        signal.cancelled = true;
      }
    })();

    return () => {
      signal.cancelled = true;
      clearTimeout(limit);
      mounted.current = false;
      clearTimeout(pollTimer.current);
    };
  }, [update]);

  const signIn = useCallback(
    async (providerHint: string) => {
      clearTimeout(pollTimer.current);
      update({ loading: true, error: null });
      let pollingId: string;
      let openedAt: number;
      try {
        const answer = await invoke<[string, string]>("start_auth0_login_flow", { providerHint });
        if (!Array.isArray(answer) || answer.length < 2) throw new Error("Unexpected answer from the sign-in start");
        const [url, id] = answer;
        pollingId = id;
        await openExternalUrl(url);
        openedAt = Date.now();
      } catch (failure) {
        update({ loading: false, error: getErrorMessage(failure) || "Failed to start authentication flow" });
        return;
      }

      let checks = 0;
      const round = async () => {
        if (!mounted.current) return;
        if (checks >= SIGN_IN_MAX_CHECKS || Date.now() - openedAt >= SIGN_IN_LIMIT_MS) {
          update({ loading: false, error: SIGN_IN_TIMEOUT_TEXT });
          return;
        }
        checks += 1;
        try {
          const user = await invoke<FrontendUser | null>("check_auth_status_and_exchange_token", { pollingId });
          if (user) {
            const token = await invoke<string | null>("get_app_jwt");
            update({
              user,
              token: token ?? null,
              tokenExpiresAt: token ? expiryOrDefault(token, Date.now()) : null,
              loading: false,
              error: null,
            });
            return;
          }
        } catch (failure) {
          update({ loading: false, error: getErrorMessage(failure) || "Failed to check authentication status" });
          return;
        }
        if (!mounted.current) return;
        pollTimer.current = setTimeout(
          () => void round(),
          checks <= SIGN_IN_FAST_CHECKS ? SIGN_IN_FAST_DELAY_MS : SIGN_IN_SLOW_DELAY_MS,
        );
      };
      await round();
    },
    [update],
  );

  const signOut = useCallback(async () => {
    update({ loading: true, error: null });
    try {
      await invoke("logout_auth0");
      update({ ...SIGNED_OUT, error: null });
    } catch (failure) {
      update({ loading: false, error: getErrorMessage(failure) || "Sign out failed" });
    }
  }, [update]);

  const markTokenExpired = useCallback(() => update({ isTokenExpired: true }), [update]);

  const value = useMemo<AuthContextValue>(
    () => ({ ...state, signIn, signOut, markTokenExpired }),
    [state, signIn, signOut, markTokenExpired],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const context = useContext(AuthContext);
  if (!context) {
    const error = new Error("useAuth must be used within an AuthProvider");
    void logError(error, "Auth Context - Hook Used Outside Provider");
    throw error;
  }
  return context;
}
