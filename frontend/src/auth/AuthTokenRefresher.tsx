import { useEffect } from "react";
import { logError } from "@/lib/errors";
import { invoke } from "@/native";
import { useAuth } from "./AuthProvider";
import { isAuthenticationFailure, renewalPeriod, renewsAtOnce } from "./token";

const RENEWAL = { countTokenExpired: false };

/**
 * Renews the application token while a user is signed in: every period (five minutes before
 * the expiry, spread a little), at once when the expiry has passed. Marks the user for a new
 * sign-in when the token is gone or the refresh is refused.
 */
export function AuthTokenRefresher() {
  const { user, token, tokenExpiresAt, markTokenExpired } = useAuth();
  const userId = user?.id;

  useEffect(() => {
    if (userId === undefined) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const stop = () => {
      clearInterval(timer);
      timer = undefined;
    };

    const renew = async () => {
      try {
        const current = await invoke<string | null>("get_app_jwt");
        if (!current) {
          stop();
          markTokenExpired();
          return;
        }
        try {
          await invoke("refresh_app_jwt_auth0");
          return;
        } catch (refreshFailure) {
          if (isAuthenticationFailure(refreshFailure, RENEWAL)) {
            try {
              await invoke("set_app_jwt", { token: null });
            } catch (clearFailure) {
              void logError(clearFailure, "[AuthTokenRefresher] Failed to clear token after refresh expiration");
            }
            stop();
            markTokenExpired();
            return;
          }
          void logError(refreshFailure, "[AuthTokenRefresher] App JWT refresh failed");
        }
        try {
          await invoke("get_user_info_with_app_jwt");
        } catch (lookupFailure) {
          void logError(lookupFailure, "[AuthTokenRefresher] Existing JWT token validation failed after refresh error");
          if (!isAuthenticationFailure(lookupFailure, RENEWAL)) return;
          try {
            await invoke("set_app_jwt", { token: null });
          } catch (clearFailure) {
            void logError(clearFailure, "[AuthTokenRefresher] Failed to clear invalid JWT token");
            return;
          }
          stop();
          markTokenExpired();
        }
      } catch (failure) {
        void logError(failure, "[AuthTokenRefresher] Error in refresh interval");
      }
    };

    const now = Date.now();
    timer = setInterval(() => void renew(), renewalPeriod(tokenExpiresAt, now));
    if (renewsAtOnce(tokenExpiresAt, now)) void renew();
    return stop;
  }, [userId, token, tokenExpiresAt, markTokenExpired]);

  return null;
}
