import { RefreshCw } from "lucide-react";
import { useEffect } from "react";
import { useAuth } from "@/auth/AuthProvider";
import { Badge, Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui";
import { cn } from "@/lib/utils";
import { useShell } from "@/shell/ShellContext";
import { formatUsd, hasUsageLimit, usageColour, usageFill, type UsageColour } from "./billing";
import { useBilling } from "./BillingProvider";

const BAR_COLOURS: Record<UsageColour, string> = {
  red: "bg-destructive",
  amber: "bg-warning",
  green: "bg-success",
};

/** A date of the server's in the user's locale (short month, day, year); other text as it is. */
function shortDate(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString(undefined, { month: "short", day: "numeric", year: "numeric" });
}

export function AccountView() {
  const auth = useAuth();
  const { statusText } = useShell();
  const billing = useBilling();
  const { dashboard, paymentMethods, history, loading } = billing;
  const user = auth.user;
  const signedIn = user !== null;
  const { refresh } = billing;

  // Opening the view refreshes the billing data.
  useEffect(() => {
    if (signedIn) void refresh();
  }, [signedIn, refresh]);

  const canPurchase = signedIn && paymentMethods?.hasDefault === true && dashboard?.isBillingInfoRequired !== true;
  const purchaseEnabled = canPurchase && !loading;
  const usage = billing.periodUsageUsd ?? dashboard?.currentUsage ?? null;
  const limit = dashboard?.usageLimitUsd ?? null;
  const entries = (history?.entries ?? []).slice(0, 6);
  const email = user?.email ?? "";

  return (
    <section aria-label="Account" data-view="account" className="flex flex-col gap-6">
      <Card>
        <CardHeader>
          <CardTitle>Profile</CardTitle>
          <CardDescription>Sign-in status and billing links.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <div className="flex items-center gap-4">
            <span className="flex size-11 shrink-0 items-center justify-center rounded-full bg-secondary text-lg font-semibold text-secondary-foreground">
              {email ? email.charAt(0).toUpperCase() : "?"}
            </span>
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="text-xs text-muted-foreground">Signed in as</span>
              <span className="truncate text-sm font-medium" data-testid="account-email">
                {auth.loading ? "Loading..." : user ? user.email : "Not signed in"}
              </span>
            </div>
            <Button variant="outline" disabled={!signedIn} onClick={() => void auth.signOut()}>
              Sign out
            </Button>
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <Button variant="outline" disabled={loading || !signedIn} onClick={() => void billing.openBillingPortal()}>
              Manage billing
            </Button>
            <Button
              variant="ghost"
              size="icon"
              aria-label="Refresh billing"
              title="Refresh billing status"
              disabled={loading || !signedIn}
              onClick={() => void refresh()}
            >
              <RefreshCw aria-hidden className={cn(loading && "animate-spin")} />
            </Button>
            {paymentMethods?.hasDefault === true ? (
              <Badge variant="success">Payment method on file</Badge>
            ) : (
              <button
                type="button"
                aria-label="Add payment method"
                className="cursor-pointer"
                disabled={loading || !signedIn}
                onClick={() => void billing.openBillingPortal()}
              >
                <Badge variant="warning">No payment method</Badge>
              </button>
            )}
            {dashboard?.servicesBlocked === true ? <Badge variant="destructive">Services blocked</Badge> : null}
          </div>
          {billing.error ? (
            <p role="alert" className="text-sm text-destructive" data-testid="billing-error">
              Billing error: {billing.error}
            </p>
          ) : null}
        </CardContent>
      </Card>

      <Card>
        <CardHeader>
          <CardTitle>Credits</CardTitle>
          <CardDescription>Top up credits to keep Vantrel running uninterrupted.</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-5">
          <div className="flex flex-wrap items-end justify-between gap-4">
            <div className="flex flex-col">
              <span className="text-xs text-muted-foreground">Credit balance</span>
              <span className="font-heading text-2xl font-semibold" data-testid="credit-balance">
                {formatUsd(dashboard?.creditBalanceUsd)}
              </span>
            </div>
            <div className="flex flex-wrap gap-2">
              {[10, 25, 50].map((amount) => (
                <Button key={amount} variant="outline" disabled={!purchaseEnabled} onClick={() => void billing.purchaseCredits(amount)}>
                  Add ${amount}
                </Button>
              ))}
              <Button variant="outline" disabled={!purchaseEnabled} onClick={billing.openAmountDialog}>
                Custom...
              </Button>
            </div>
          </div>
          {statusText ? (
            <p role="status" className="text-sm text-muted-foreground" data-testid="account-status">
              {statusText}
            </p>
          ) : null}
          {!canPurchase && signedIn ? (
            <p className="text-sm text-muted-foreground">
              Complete billing setup in{" "}
              <Button variant="link" className="h-auto p-0" disabled={loading} onClick={() => void billing.openBillingPortal()}>
                Manage billing
              </Button>{" "}
              before purchasing credits.
            </p>
          ) : null}
          <div className="grid gap-4 md:grid-cols-2">
            <div className="flex flex-col gap-1 rounded-lg border p-4">
              <span className="text-xs text-muted-foreground">Free credits</span>
              <span className="text-lg font-semibold" data-testid="free-credits">
                {formatUsd(dashboard?.freeCreditBalanceUsd)}
              </span>
              {dashboard?.freeCreditsExpiresAt ? (
                <span className="text-xs text-muted-foreground">Expires {shortDate(dashboard.freeCreditsExpiresAt)}</span>
              ) : null}
            </div>
            <div className="flex flex-col gap-2 rounded-lg border p-4">
              <span className="text-xs text-muted-foreground">Usage this period</span>
              <span className="text-lg font-semibold" data-testid="period-usage">
                {formatUsd(usage)}
              </span>
              <span className="text-xs text-muted-foreground">Limit {formatUsd(limit)}</span>
              {hasUsageLimit(limit) ? (
                <div
                  role="progressbar"
                  aria-label="Usage this period"
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.round(usageFill(usage, limit))}
                  className="h-2 w-full overflow-hidden rounded-full bg-secondary"
                >
                  <div
                    data-colour={usageColour(usage, limit)}
                    className={cn("h-full rounded-full", BAR_COLOURS[usageColour(usage, limit)])}
                    style={{ width: `${usageFill(usage, limit)}%` }}
                  />
                </div>
              ) : null}
            </div>
          </div>
          {entries.length > 0 ? (
            <div className="flex flex-col gap-2">
              <p className="text-sm font-medium">Recent activity</p>
              <ul className="flex flex-col divide-y rounded-lg border" aria-label="Recent activity">
                {entries.map((entry, index) => (
                  <li key={entry.id ?? index} className="flex items-center justify-between gap-4 px-4 py-2 text-sm">
                    <div className="flex min-w-0 flex-col">
                      <span className="truncate">{entry.description}</span>
                      <span className="text-xs text-muted-foreground" data-testid="activity-date">
                        {entry.date === undefined ? null : shortDate(entry.date)}
                      </span>
                    </div>
                    <div className="flex flex-col items-end">
                      <span className="font-medium">{formatUsd(entry.price)}</span>
                      <span className="text-xs text-muted-foreground">Bal {formatUsd(entry.balanceAfter)}</span>
                    </div>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </CardContent>
      </Card>
    </section>
  );
}
