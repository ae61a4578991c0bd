// The one module through which the page reaches the native side. Everything else in the page
// imports from here; nothing else touches `window.__VANTREL__`.
//
// The wire protocol the desktop host implements is described in frontend/NATIVE_BRIDGE.md.
// In short: the host injects `window.__VANTREL__` (a `HostBridge`) before any page script runs;
// JSON invocations are posted to it as text messages, replies and callbacks come back through
// `__VANTREL__.receive`, and invocations with a raw body are POSTed to `ipcBase + command`.

// ---------------------------------------------------------------------------------------------
// Wire protocol

/** What the host injects into every page of its own origin (top frame only). */
export interface HostBridge {
  /** Protocol version; this page speaks 1. */
  readonly protocol: 1;
  /** The key of this start; every invocation carries it. */
  readonly invokeKey: string;
  /** Label of the window that hosts the page ("main", "hud", ...). */
  readonly windowLabel: string;
  /** Base URL of raw-body invocations, ending in "/" (for example "ipc://localhost/"). */
  readonly ipcBase: string;
  /** Base URL of local-file URLs, ending in "/" (default "asset://localhost/"). */
  readonly assetBase?: string;
  /** Sends one page message (a `PageMessage` as JSON text) to the host. */
  postMessage(message: string): void;
  /** Set by the page; the host calls it with each `HostMessage`. */
  receive?: (message: HostMessage) => void;
}

/** Page → host. */
export interface InvokeMessage {
  kind: "invoke";
  id: number;
  key: string;
  cmd: string;
  payload: unknown;
}
export type PageMessage = InvokeMessage;

/** Host → page. */
export type HostMessage =
  | { kind: "reply"; id: number; ok: true; value: unknown }
  | { kind: "reply"; id: number; ok: false; error: unknown }
  | { kind: "callback"; callback: number; payload: unknown }
  /** A piece of a raw-body invocation's text answer, handed over ahead of the answer that names it. */
  | { kind: "text"; id: string; text: string };

/** Answer header naming a text the host handed over as `text` messages instead of the body. */
export const HANDED_TEXT_HEADER = "X-Vantrel-Handed-Text";

/** Request header that carries the invoke key of a raw-body invocation. */
export const INVOKE_KEY_HEADER = "Vantrel-Invoke-Key";
export const DEFAULT_ASSET_BASE = "asset://localhost/";

declare global {
  interface Window {
    __VANTREL__?: HostBridge;
  }
}

// ---------------------------------------------------------------------------------------------
// Page-side types

/**
 * What a request to a server ran into, for a failure that stands for one: the server's answer
 * with a status outside 200-299, or a failure on the network before a whole answer came back.
 */
export type RequestCause =
  | { kind: "http_status"; status: number }
  | { kind: "connect" | "timeout" | "tls" | "transport" };

/** The native error record of most commands (the others fail with a plain text). */
export interface SerializableError {
  code: string;
  message: string;
  details: string | null;
  /** Present when the failure is a request's. */
  cause?: RequestCause;
}

export type InvokeArgs = Record<string, unknown>;
export type UnlistenFn = () => void;

export interface NativeEvent<T> {
  event: string;
  /** The listener id the host gave at registration. */
  id: number;
  payload: T;
}

export interface LogicalPosition {
  x: number;
  y: number;
}

/** Physical pixels, as the platform reports them. */
export interface Monitor {
  name: string | null;
  scaleFactor: number;
  position: { x: number; y: number };
  size: { width: number; height: number };
  workArea: { position: { x: number; y: number }; size: { width: number; height: number } };
}

/** A window definition as the page sends it (keys of the window configuration, camelCase). */
export interface WindowOptions {
  url?: string;
  title?: string;
  width?: number;
  height?: number;
  x?: number;
  y?: number;
  center?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  resizable?: boolean;
  shadow?: boolean;
  skipTaskbar?: boolean;
  focus?: boolean;
  visible?: boolean;
  [key: string]: unknown;
}

export interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  [key: string]: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface NativeWindowHandle {
  readonly label: string;
  show(): Promise<void>;
  hide(): Promise<void>;
  setPosition(position: LogicalPosition): Promise<void>;
  currentMonitor(): Promise<Monitor | null>;
}

export interface Update extends UpdateMetadata {
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
}

/** Everything the page may ask of the native side. */
export interface NativeApi {
  isAvailable(): boolean;
  invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T>;
  invokeRaw<T = unknown>(cmd: string, body: RawBody, headers?: Record<string, string>): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: NativeEvent<T>) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  currentWindow(): NativeWindowHandle;
  getWindow(label: string): Promise<NativeWindowHandle | null>;
  createWindow(label: string, options: WindowOptions): Promise<NativeWindowHandle>;
  currentMonitor(): Promise<Monitor | null>;
  openUrl(url: string): Promise<void>;
  platform(): Promise<string>;
  checkForUpdate(): Promise<Update | null>;
  relaunch(): Promise<void>;
  localFileUrl(path: string): string;
}

/** A text body is sent as its UTF-8 bytes. */
export type RawBody = ArrayBuffer | Uint8Array<ArrayBuffer> | Blob | string;

// ---------------------------------------------------------------------------------------------
// Transport

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

let nextId = 1;
const pending = new Map<number, Pending>();
const callbacks = new Map<number, (payload: unknown) => void>();
// Texts handed over by the host, their pieces in order, each until the answer that names it takes it.
const handedTexts = new Map<string, string[]>();

function hostBridge(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VANTREL__;
}

function requireBridge(): HostBridge {
  const bridge = hostBridge();
  if (!bridge || typeof bridge.postMessage !== "function") {
    throw new Error("The native bridge is not available");
  }
  if (bridge.receive !== receive) bridge.receive = receive;
  return bridge;
}

function receive(message: HostMessage): void {
  if (!message || typeof message !== "object") return;
  if (message.kind === "reply") {
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if (message.ok) entry.resolve(message.value);
    else entry.reject(message.error);
  } else if (message.kind === "text") {
    if (typeof message.id !== "string" || typeof message.text !== "string") return;
    const pieces = handedTexts.get(message.id);
    if (pieces) pieces.push(message.text);
    else handedTexts.set(message.id, [message.text]);
  } else if (message.kind === "callback") {
    const callback = callbacks.get(message.callback);
    if (!callback) return;
    try {
      callback(message.payload);
    } catch (error) {
      console.error("[native] callback failed:", error);
    }
  }
}

function registerCallback(callback: (payload: unknown) => void): number {
  const id = nextId++;
  callbacks.set(id, callback);
  return id;
}

function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

export function isAvailable(): boolean {
  const bridge = hostBridge();
  return !!bridge && typeof bridge.postMessage === "function";
}

/**
 * Invokes a command with a JSON argument object. Resolves with the command's result; rejects
 * with the raw error value the native side sent (a `SerializableError` object or a text), or
 * with an `Error` when the invocation could not be sent at all.
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let bridge: HostBridge;
    let text: string;
    const id = nextId++;
    try {
      bridge = requireBridge();
      const message: InvokeMessage = { kind: "invoke", id, key: bridge.invokeKey, cmd, payload: args ?? {} };
      text = JSON.stringify(message);
    } catch (error) {
      reject(error);
      return;
    }
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      bridge.postMessage(text);
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

/**
 * Invokes a command with a raw byte body and request headers (the command reads them from the
 * request). Same result and rejection values as `invoke`; a text result arrives as the answer's
 * body, unescaped.
 */
export async function invokeRaw<T = unknown>(
  cmd: string,
  body: RawBody,
  headers: Record<string, string> = {},
): Promise<T> {
  const bridge = requireBridge();
  const response = await fetch(`${bridge.ipcBase}${encodeURIComponent(cmd)}`, {
    method: "POST",
    headers: { ...headers, [INVOKE_KEY_HEADER]: bridge.invokeKey },
    body,
  });
  // A long text result may have been handed over ahead of the answer, which then names it.
  const handed = response.ok ? response.headers.get(HANDED_TEXT_HEADER) : null;
  if (handed !== null) {
    const pieces = handedTexts.get(handed);
    handedTexts.delete(handed);
    if (pieces === undefined) throw new Error(`The answer of ${cmd} named a text that did not arrive`);
    return pieces.join("") as T;
  }
  const text = await response.text();
  // A text result comes as the body itself (read once, never parsed); anything else as JSON.
  if (response.ok && (response.headers.get("Content-Type") ?? "").startsWith("text/plain")) return text as T;
  let value: unknown = null;
  if (text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  if (!response.ok) throw value;
  return value as T;
}

// ---------------------------------------------------------------------------------------------
// Events

/** Listens to an event emitted to all windows or to this window. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: NativeEvent<T>) => void,
): Promise<UnlistenFn> {
  const callback = registerCallback((payload) => handler(payload as NativeEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler: callback });
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    unregisterCallback(callback);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Emits an event to every window (this one included) and to the native side. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Emits an event to the window with the given label only. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target: label, event, payload: payload ?? null });
}

// ---------------------------------------------------------------------------------------------
// Windows

class NativeWindow implements NativeWindowHandle {
  constructor(readonly label: string) {}

  async show(): Promise<void> {
    await invoke("plugin:window|show", { label: this.label });
  }

  async hide(): Promise<void> {
    await invoke("plugin:window|hide", { label: this.label });
  }

  async setPosition(position: LogicalPosition): Promise<void> {
    await invoke("plugin:window|set_position", {
      label: this.label,
      value: { Logical: { x: position.x, y: position.y } },
    });
  }

  currentMonitor(): Promise<Monitor | null> {
    return invoke<Monitor | null>("plugin:window|current_monitor", { label: this.label });
  }
}

export function currentWindow(): NativeWindowHandle {
  return new NativeWindow(hostBridge()?.windowLabel ?? "main");
}

export async function getWindow(label: string): Promise<NativeWindowHandle | null> {
  const labels = await invoke<string[]>("plugin:window|get_all_windows");
  return Array.isArray(labels) && labels.includes(label) ? new NativeWindow(label) : null;
}

/** Creates a window with a web view; resolves once the window exists. */
export async function createWindow(label: string, options: WindowOptions): Promise<NativeWindowHandle> {
  await invoke("plugin:webview|create_webview_window", { options: { ...options, label } });
  return new NativeWindow(label);
}

export function currentMonitor(): Promise<Monitor | null> {
  return currentWindow().currentMonitor();
}

// ---------------------------------------------------------------------------------------------
// Shell, OS, updater, process, local files

/** Opens an outside page in the user's default browser. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:shell|open", { path: url });
}

/** The platform's name ("macos", "linux", "windows", ...). */
export function platform(): Promise<string> {
  return invoke<string>("plugin:os|platform");
}

export async function checkForUpdate(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check");
  if (!metadata) return null;
  return {
    ...metadata,
    async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
      const channel = registerCallback((payload) => onEvent?.(payload as DownloadEvent));
      try {
        await invoke("plugin:updater|download_and_install", { rid: metadata.rid, onEvent: channel });
      } finally {
        unregisterCallback(channel);
      }
    },
  };
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}

/** URL under which the web view loads a local file (the asset scheme), for video elements. */
export function localFileUrl(path: string): string {
  return `${hostBridge()?.assetBase ?? DEFAULT_ASSET_BASE}${encodeURIComponent(path)}`;
}

export const native: NativeApi = {
  isAvailable,
  invoke,
  invokeRaw,
  listen,
  emit,
  emitTo,
  currentWindow,
  getWindow,
  createWindow,
  currentMonitor,
  openUrl,
  platform,
  checkForUpdate,
  relaunch,
  localFileUrl,
};
