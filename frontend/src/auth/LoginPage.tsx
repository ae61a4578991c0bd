import type { ComponentType } from "react";
import { Alert, AlertDescription, Button, Card, CardContent, CardHeader, CardTitle } from "@/components/ui";
import { logError } from "@/lib/errors";
import { openExternalUrl } from "@/lib/open-url";
import { WEBSITE_URL } from "@/lib/servers";
import { useAuth } from "./AuthProvider";
import { AppleMark, GitHubMark, GoogleMark, MicrosoftMark } from "./provider-marks";

export const SIGN_IN_PROVIDERS: ReadonlyArray<{ label: string; hint: string; Mark: ComponentType }> = [
  { label: "Google", hint: "google-oauth2", Mark: GoogleMark },
  { label: "GitHub", hint: "github", Mark: GitHubMark },
  { label: "Microsoft", hint: "windowslive", Mark: MicrosoftMark },
  { label: "Apple", hint: "apple", Mark: AppleMark },
];

function openSitePage(path: string) {
  openExternalUrl(`${WEBSITE_URL}${path}`).catch((error: unknown) => void logError(error, "LoginPage.openLink"));
}

export function LoginPage() {
  const { signIn, loading, error } = useAuth();
  return (
    <main className="flex min-h-screen items-center justify-center bg-background p-6">
      <Card className="w-full max-w-md">
        <CardHeader className="items-center text-center">
          <CardTitle level={1} className="text-2xl">Vantrel</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-5">
          {error ? (
            <Alert variant="destructive" data-testid="sign-in-error">
              <AlertDescription>{error}</AlertDescription>
            </Alert>
          ) : null}
          <div className="flex items-center gap-3 text-xs text-muted-foreground">
            <span className="h-px flex-1 bg-border" />
            <span>Sign in with your preferred provider</span>
            <span className="h-px flex-1 bg-border" />
          </div>
          <div className="grid grid-cols-2 gap-3">
            {SIGN_IN_PROVIDERS.map(({ label, hint, Mark }) => (
              <Button key={hint} variant="outline" disabled={loading} onClick={() => void signIn(hint)}>
                <Mark />
                {label}
              </Button>
            ))}
          </div>
          <p className="text-center text-xs text-muted-foreground">
            By continuing, you agree to our{" "}
            <a href="#" className="text-primary underline underline-offset-4" onClick={(e) => (e.preventDefault(), openSitePage("/terms"))}>
              Terms of Service
            </a>{" "}
            and{" "}
            <a href="#" className="text-primary underline underline-offset-4" onClick={(e) => (e.preventDefault(), openSitePage("/privacy"))}>
              Privacy Policy
            </a>
          </p>
        </CardContent>
      </Card>
    </main>
  );
}
