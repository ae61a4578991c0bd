// Connects a FakeNative to the current (jsdom) window: the bridge object the host would
// inject, and raw-body invocations through a fetch that the fake answers.
import { HANDED_TEXT_HEADER, type HostBridge, type HostMessage } from "../../src/native";
import { FakeNative } from "./fake-native";

export const FAKE_IPC_BASE = "http://ipc.fake.test/";
export const FAKE_ASSET_BASE = "http://asset.fake.test/";

export interface InstalledFake {
  fake: FakeNative;
  /** Messages addressed to windows other than this one (for example "hud"). */
  elsewhere: Array<{ label: string; message: HostMessage }>;
  uninstall(): void;
}

export function installFakeNative(fake = new FakeNative(), label = "main"): InstalledFake {
  const elsewhere: InstalledFake["elsewhere"] = [];
  const bridge: HostBridge = {
    protocol: 1,
    invokeKey: fake.invokeKey,
    windowLabel: label,
    ipcBase: FAKE_IPC_BASE,
    assetBase: FAKE_ASSET_BASE,
    postMessage(text: string) {
      queueMicrotask(() => void fake.receive(label, text));
    },
  };
  window.__VANTREL__ = bridge;
  fake.transport = {
    deliver(target, message) {
      if (target === label) window.__VANTREL__?.receive?.(message);
      else elsewhere.push({ label: target, message });
    },
  };

  const originalFetch = globalThis.fetch;
  globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith(FAKE_IPC_BASE)) return originalFetch(input, init);
    const cmd = decodeURIComponent(url.slice(FAKE_IPC_BASE.length));
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((value, name) => {
      headers[name] = value;
    });
    const body = await new Response(init?.body ?? null).arrayBuffer();
    const answer = await fake.receiveRaw(label, cmd, headers, new Uint8Array(body));
    const answerHeaders: Record<string, string> = { "Content-Type": answer.contentType };
    if (answer.handedText !== undefined) answerHeaders[HANDED_TEXT_HEADER] = answer.handedText;
    return new Response(answer.body, { status: answer.status, headers: answerHeaders });
  };

  return {
    fake,
    elsewhere,
    uninstall() {
      globalThis.fetch = originalFetch;
      delete window.__VANTREL__;
      fake.transport = undefined;
    },
  };
}
