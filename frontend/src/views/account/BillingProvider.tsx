// The billing state the Account view shows, and the two payment flows in the browser. It sits in
// the shell so that a checkout is still followed after the user leaves the Account view.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAuth } from "@/auth/AuthProvider";
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, Label } from "@/components/ui";
import { failureText } from "@/dictation/transcript";
import { openExternalUrl } from "@/lib/open-url";
import { invoke } from "@/native";
import { useShell } from "@/shell/ShellContext";
import { MIN_CREDIT_PURCHASE_USD, parseCreditAmount, usagePeriod } from "./billing";

export const CHECKOUT_POLL_MS = 3_000;
export const CHECKOUT_POLL_TICKS = 180;
export const INVALID_AMOUNT_MS = 1_800;
/**
 * How long the billing buttons stay busy after a page was handed to the browser when the user
 * does not come back from it sooner (the window losing and regaining the focus).
 */
export const HANDED_OVER_GUARD_MS = 5_000;

export interface BillingDashboard {
  creditBalanceUsd?: unknown;
  freeCreditBalanceUsd?: unknown;
  freeCreditsExpiresAt?: string | null;
  currentUsage?: unknown;
  usageLimitUsd?: unknown;
  servicesBlocked?: boolean;
  isBillingInfoRequired?: boolean;
  [member: string]: unknown;
}

export interface CreditHistoryEntry {
  id: string;
  description?: string;
  date?: string;
  price?: unknown;
  balanceAfter?: unknown;
  [member: string]: unknown;
}

export interface BillingState {
  dashboard: BillingDashboard | null;
  paymentMethods: { hasDefault?: boolean; [member: string]: unknown } | null;
  feeTiers: unknown;
  history: { entries?: CreditHistoryEntry[]; [member: string]: unknown } | null;
  periodUsageUsd: number | null;
  loading: boolean;
  error: string | null;
}

export interface BillingControls extends BillingState {
  refresh(): Promise<void>;
  openBillingPortal(): Promise<void>;
  purchaseCredits(amount: number): Promise<void>;
  openAmountDialog(): void;
}

const EMPTY: BillingState = {
  dashboard: null,
  paymentMethods: null,
  feeTiers: null,
  history: null,
  periodUsageUsd: null,
  loading: false,
  error: null,
};

const BillingContext = createContext<BillingControls | null>(null);

export function useBilling(): BillingControls {
  const context = useContext(BillingContext);
  if (!context) throw new Error("useBilling must be used within the BillingProvider");
  return context;
}

export function BillingProvider({ children }: { children?: ReactNode }) {
  const { showStatus } = useShell();
  const { user } = useAuth();
  const [state, setState] = useState<BillingState>(EMPTY);
  const [amountOpen, setAmountOpen] = useState(false);
  const [amountText, setAmountText] = useState("25");
  const amountField = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  const refreshOnFocus = useRef(false);
  const poll = useRef<{ timer: ReturnType<typeof setInterval>; ticks: number } | null>(null);
  const refreshRound = useRef(0);
  /** What keeps the billing busy: the latest refresh, a portal or checkout flow (one at a time). */
  const busy = useRef({ refreshing: false, handingOver: false });
  /** Ends the wait that follows a page handed to the browser, while one runs. */
  const endHandedOver = useRef<(() => void) | null>(null);

  const patch = useCallback((next: Partial<BillingState>) => {
    if (mounted.current) setState((s) => ({ ...s, ...next }));
  }, []);

  /** Patches the state with `loading` as long as either kind of work runs. */
  const patchBusy = useCallback(
    (work: keyof typeof busy.current, running: boolean, next: Partial<BillingState> = {}) => {
      busy.current[work] = running;
      patch({ ...next, loading: busy.current.refreshing || busy.current.handingOver });
    },
    [patch],
  );

  const stopPoll = useCallback(() => {
    if (poll.current) clearInterval(poll.current.timer);
    poll.current = null;
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopPoll();
      endHandedOver.current?.();
    };
  }, [stopPoll]);

  // Signing out forgets the billing data and stops a checkout being followed.
  useEffect(() => {
    if (user) return;
    stopPoll();
    endHandedOver.current?.();
    refreshOnFocus.current = false;
    setState(EMPTY);
  }, [user, stopPoll]);

  const refresh = useCallback(async () => {
    const round = ++refreshRound.current;
    patchBusy("refreshing", true, { error: null });
    const { startDate, endDate } = usagePeriod();
    try {
      const [dashboard, paymentMethods, feeTiers, history, periodUsageUsd] = await Promise.all([
        invoke<BillingDashboard | null>("get_billing_dashboard_data_command"),
        invoke<BillingState["paymentMethods"]>("get_payment_methods_command"),
        invoke<unknown>("get_credit_purchase_fee_tiers_command"),
        invoke<BillingState["history"]>("get_credit_history_command", { limit: 20, offset: 0, search: null }),
        invoke<{ summary?: { totalCost?: unknown } } | null>("get_detailed_usage_with_summary_command", { startDate, endDate }).then(
          (answer) => {
            const total = answer?.summary?.totalCost;
            return typeof total === "number" && Number.isFinite(total) ? total : null;
          },
          () => null,
        ),
      ]);
      if (round !== refreshRound.current) return;
      patchBusy("refreshing", false, { dashboard, paymentMethods, feeTiers, history, periodUsageUsd });
    } catch (failure) {
      if (round !== refreshRound.current) return;
      patchBusy("refreshing", false, { error: failureText(failure, "Billing request failed.") });
    }
  }, [patchBusy]);

  useEffect(() => {
    const onFocus = () => {
      if (!refreshOnFocus.current) return;
      refreshOnFocus.current = false;
      void refresh();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refresh]);

  /**
   * Runs one flow that ends with a page in the browser. The billing stays busy (and refuses a
   * second flow, however the clicks or key presses are spaced) until the page has been handed to
   * the browser and then until the user is back from it: the window has lost and regained the
   * focus, or HANDED_OVER_GUARD_MS have passed. A flow that fails before handing a page over
   * frees the buttons at once, for a retry.
   */
  const handOver = useCallback(
    async (flow: () => Promise<void>, fallback: string) => {
      if (busy.current.handingOver) return;
      patchBusy("handingOver", true, { error: null });
      // Counted from the start: the browser may take the focus before the opener has answered.
      let left = false;
      const onBlur = () => {
        left = true;
      };
      window.addEventListener("blur", onBlur);
      let handedOver = false;
      try {
        await flow();
        handedOver = true;
      } catch (failure) {
        patch({ error: failureText(failure, fallback) });
      }
      if (handedOver && mounted.current) {
        await new Promise<void>((resolve) => {
          const onFocus = () => {
            if (left) end();
          };
          const timer = setTimeout(() => end(), HANDED_OVER_GUARD_MS);
          const end = () => {
            clearTimeout(timer);
            window.removeEventListener("focus", onFocus);
            endHandedOver.current = null;
            resolve();
          };
          window.addEventListener("focus", onFocus);
          endHandedOver.current = end;
        });
      }
      window.removeEventListener("blur", onBlur);
      patchBusy("handingOver", false);
    },
    [patch, patchBusy],
  );

  const openBillingPortal = useCallback(
    () =>
      handOver(async () => {
        const answer = await invoke<{ url?: unknown } | null>("create_billing_portal_session_command");
        refreshOnFocus.current = true;
        await openExternalUrl(answer?.url);
      }, "Failed to open billing portal."),
    [handOver],
  );

  const followCheckout = useCallback(
    (sessionId: unknown) => {
      stopPoll();
      refreshOnFocus.current = true;
      const timer = setInterval(() => {
        const current = poll.current;
        if (!current || current.timer !== timer) return;
        current.ticks += 1;
        if (current.ticks >= CHECKOUT_POLL_TICKS) stopPoll();
        invoke<{ status?: unknown; paymentStatus?: unknown } | null>("get_checkout_session_status_command", { sessionId }).then(
          (answer) => {
            if (!mounted.current) return;
            const paymentStatus = typeof answer?.paymentStatus === "string" ? answer.paymentStatus.toLowerCase() : "";
            const status = typeof answer?.status === "string" ? answer.status.toLowerCase() : "";
            if (paymentStatus === "paid") {
              if (poll.current?.timer === timer) stopPoll();
              refreshOnFocus.current = false;
              void refresh();
            } else if (paymentStatus === "processing") {
              void refresh();
            } else if (status === "expired") {
              if (poll.current?.timer === timer) stopPoll();
            }
          },
          () => {},
        );
      }, CHECKOUT_POLL_MS);
      poll.current = { timer, ticks: 0 };
    },
    [refresh, stopPoll],
  );

  const purchaseCredits = useCallback(
    (amount: number) =>
      handOver(async () => {
        const answer = await invoke<{ url?: unknown; sessionId?: unknown } | null>("create_credit_purchase_checkout_session_command", { amount });
        await openExternalUrl(answer?.url);
        followCheckout(answer?.sessionId);
      }, "Failed to start credit purchase checkout."),
    [handOver, followCheckout],
  );

  const openAmountDialog = useCallback(() => {
    setAmountText("25");
    setAmountOpen(true);
  }, []);

  const submitAmount = () => {
    setAmountOpen(false);
    const amount = parseCreditAmount(amountText);
    if (amount === null) {
      showStatus("Invalid credit amount.", INVALID_AMOUNT_MS);
      return;
    }
    void purchaseCredits(amount);
  };

  const value = useMemo<BillingControls>(
    () => ({ ...state, refresh, openBillingPortal, purchaseCredits, openAmountDialog }),
    [state, refresh, openBillingPortal, purchaseCredits, openAmountDialog],
  );

  return (
    <BillingContext.Provider value={value}>
      {children}
      <Dialog open={amountOpen} onOpenChange={setAmountOpen}>
        <DialogContent
          onOpenAutoFocus={(event) => {
            // The field takes the focus with its start value selected, so typing replaces it.
            event.preventDefault();
            amountField.current?.focus();
            amountField.current?.select();
          }}
        >
          <DialogHeader>
            <DialogTitle>Purchase Credits</DialogTitle>
            <DialogDescription>Enter the amount in USD to add to your credit balance.</DialogDescription>
          </DialogHeader>
          <form
            noValidate
            className="flex flex-col gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              submitAmount();
            }}
          >
            <Label htmlFor="credit-amount">Amount (USD)</Label>
            <Input
              id="credit-amount"
              type="number"
              min={MIN_CREDIT_PURCHASE_USD}
              step={1}
              ref={amountField}
              value={amountText}
              onChange={(event) => setAmountText(event.target.value)}
            />
            <DialogFooter className="pt-2">
              <Button type="button" variant="outline" onClick={() => setAmountOpen(false)}>
                Cancel
              </Button>
              <Button type="submit">Purchase</Button>
            </DialogFooter>
          </form>
        </DialogContent>
      </Dialog>
    </BillingContext.Provider>
  );
}
