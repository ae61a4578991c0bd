import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AuthProvider, useAuth, type AuthContextValue } from "@/auth/AuthProvider";
import { consentRegion } from "@/auth/consent";
import { LoginPage } from "@/auth/LoginPage";
import { GateBoundary } from "@/gate/AuthFlowManager";
import { isWebUrl } from "@/lib/open-url";
import { isEuServer, regionOfServer } from "@/lib/servers";
import { CommandFailure, FakeNative, serializableError } from "../support/fake-native";
import { installFakeNative, type InstalledFake } from "../support/in-page";
import { click, render, settle } from "../support/render";

const USER = { id: "u1", email: "ada@example.com", name: null, role: "user" };

let auth: AuthContextValue;
function Capture() {
  auth = useAuth();
  return null;
}

describe("sign-in state", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installed = installFakeNative(new FakeNative());
  });
  afterEach(() => installed.uninstall());

  it("throws and reports when used outside its provider", async () => {
    function Outside() {
      useAuth();
      return null;
    }
    expect(() => render(<Outside />)).toThrow("useAuth must be used within an AuthProvider");
    await settle();
    expect(installed.fake.callsOf("log_client_error").map((c) => (c.args as { context: string }).context)).toContain(
      "Auth Context - Hook Used Outside Provider",
    );
  });

  it.each([
    ["Google", "google-oauth2"],
    ["GitHub", "github"],
    ["Microsoft", "windowslive"],
    ["Apple", "apple"],
  ])("the %s button signs in with the hint %s", async (label, hint) => {
    installed.fake.on("start_auth0_login_flow", () => {
      throw new CommandFailure(serializableError("AUTH_ERROR", "no tenant"));
    });
    const view = render(
      <AuthProvider>
        <Capture />
        <LoginPage />
      </AuthProvider>,
    );
    await settle();
    const button = [...view.container.querySelectorAll("button")].find((b) => b.textContent === label);
    click(button);
    await settle();
    expect(installed.fake.callsOf("start_auth0_login_flow").map((c) => c.args)).toEqual([{ providerHint: hint }]);
    expect(view.container.querySelector("[data-testid=sign-in-error]")?.textContent).toBe("no tenant");
    view.unmount();
  });

  it("opens the terms and privacy pages of the web site through the opener", async () => {
    const view = render(
      <AuthProvider>
        <LoginPage />
      </AuthProvider>,
    );
    await settle();
    for (const name of ["Terms of Service", "Privacy Policy"]) {
      click([...view.container.querySelectorAll("a")].find((a) => a.textContent === name));
    }
    await settle();
    expect(installed.fake.opened).toEqual(["https://vantrel.com/terms", "https://vantrel.com/privacy"]);
    view.unmount();
  });

  it("keeps the user signed in with the error when the sign-out fails", async () => {
    installed.fake.token = "a.b.c";
    installed.fake.reply("get_user_info_with_app_jwt", USER);
    installed.fake.fail("logout_auth0", "Network error: offline", "NETWORK_ERROR");
    const view = render(
      <AuthProvider>
        <Capture />
      </AuthProvider>,
    );
    await settle();
    expect(auth.user).toEqual(USER);
    await act(() => auth.signOut());
    expect(auth.user).toEqual(USER);
    expect(auth.loading).toBe(false);
    expect(auth.error).toBe("Network error: offline");
    view.unmount();
  });

  it("gives up a stored-token check that has not ended after 30 s", async () => {
    vi.useFakeTimers();
    try {
      installed.fake.on("get_app_jwt", () => new Promise(() => {}));
      const view = render(
        <AuthProvider>
          <Capture />
        </AuthProvider>,
      );
      await settle();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(29_999);
      });
      expect(auth.loading).toBe(true);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      expect(auth.loading).toBe(false);
      expect(auth.user).toBeNull();
      expect(auth.error).toBe("Authentication initialization timed out. Please try refreshing the app.");
      view.unmount();
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks the token expired until a new user and token arrive", async () => {
    installed.fake.token = "a.b.c";
    installed.fake.reply("get_user_info_with_app_jwt", USER);
    installed.fake.reply("start_auth0_login_flow", ["https://idp.example/authorize", "p1"]);
    const view = render(
      <AuthProvider>
        <Capture />
      </AuthProvider>,
    );
    await settle();
    act(() => auth.markTokenExpired());
    expect(auth.isTokenExpired).toBe(true);
    installed.fake.reply("check_auth_status_and_exchange_token", { ...USER });
    installed.fake.token = "d.e.f";
    await act(() => auth.signIn("github"));
    await settle();
    expect(auth.token).toBe("d.e.f");
    expect(auth.isTokenExpired).toBe(false);
    view.unmount();
  });
});

describe("consent region", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    installed = installFakeNative(new FakeNative());
  });
  afterEach(() => installed.uninstall());

  it.each<[string, string | null | "fails", string | null, string]>([
    ["stored choice", "eu", "https://api-us.vantrel.com", "eu"],
    ["nothing stored, EU server", null, "https://api-eu.vantrel.com", "eu"],
    ["nothing stored, EU server with a trailing slash", null, "https://API-EU.vantrel.com/", "eu"],
    ["empty text stored, EU server", "", "https://api-eu.vantrel.com", "eu"],
    ["nothing stored, US server", null, "https://api-us.vantrel.com", "us"],
    ["nothing stored, another server", null, "http://127.0.0.1:8080", "us"],
    ["read fails, EU server", "fails", "https://api-eu.vantrel.com", "eu"],
    ["nothing stored, no server", null, null, "us"],
  ])("%s", async (_name, stored, server, region) => {
    if (stored === "fails") installed.fake.fail("get_key_value_command", "Database error: locked");
    else if (stored !== null) installed.fake.settings.set("user_region", stored);
    expect(await consentRegion(server)).toBe(region);
  });

  it("tells the EU server by its origin only", () => {
    expect(isEuServer("https://api-eu.vantrel.com")).toBe(true);
    expect(isEuServer("https://api-eu.vantrel.com.evil.example")).toBe(false);
    expect(isEuServer("https://api-eu.vantrel.com/other")).toBe(false);
    expect(isEuServer("http://api-eu.vantrel.com")).toBe(false);
    expect(regionOfServer("not a url")).toBe("us");
  });
});

describe("opening outside pages", () => {
  it.each<[unknown, boolean]>([
    ["https://idp.example/authorize?x=1", true],
    ["http://127.0.0.1:9000/authorize", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["mailto:a@b.c", false],
    ["vantrel://localhost/index.html", false],
    ["/relative", false],
    [null, false],
  ])("%s is a web address: %s", (url, ok) => {
    expect(isWebUrl(url)).toBe(ok);
  });
});

describe("startup error", () => {
  let installed: InstalledFake;
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installed = installFakeNative(new FakeNative());
  });
  afterEach(() => installed.uninstall());

  it("shows the panel with Reload and reports the failure when the gate cannot be built", async () => {
    function Broken(): never {
      throw new Error("gate exploded");
    }
    const view = render(
      <GateBoundary>
        <Broken />
      </GateBoundary>,
    );
    await settle();
    expect(view.container.textContent).toContain("Startup Error");
    expect(view.container.textContent).toContain("Unable to initialize the application. Please restart and try again.");
    expect([...view.container.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Reload"]);
    expect(installed.fake.callsOf("log_client_error").map((c) => c.args)).toContainEqual(
      expect.objectContaining({ context: "Auth Flow - Critical Initialization Error", message: "gate exploded" }),
    );
    view.unmount();
  });
});
