// Automation bridge of the main page: end-to-end tests dispatch the DOM event
// "__VT_E2E_INVOKE__" {id, command, args} and read the outcome from __VT_E2E_RESULTS__[id].

export const E2E_EVENT = "__VT_E2E_INVOKE__";

export type E2EResult = { status: "ok"; result: unknown } | { status: "error"; error: unknown };

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

interface E2EWindow extends Window {
  __VT_E2E_INVOKE__?: Invoke;
  __VT_E2E_RESULTS__?: Record<string, E2EResult>;
}

export function describeBridgeError(error: unknown): unknown {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Installs the bridge; returns a function that removes the listener again. */
export function installE2EBridge(target: Window, invoke: Invoke): () => void {
  const win = target as E2EWindow;
  win.__VT_E2E_INVOKE__ = invoke;
  const results: Record<string, E2EResult> = isPlainObject(win.__VT_E2E_RESULTS__)
    ? (win.__VT_E2E_RESULTS__ as Record<string, E2EResult>)
    : {};
  win.__VT_E2E_RESULTS__ = results;

  const onInvoke = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (!isPlainObject(detail)) return;
    const { id, command, args } = detail;
    if (!id || !command) return;
    const key = String(id);
    const run = (async () =>
      isPlainObject(args) ? invoke(String(command), args) : invoke(String(command)))();
    run.then(
      (result) => {
        results[key] = { status: "ok", result };
      },
      (error: unknown) => {
        results[key] = { status: "error", error: describeBridgeError(error) };
      },
    );
  };
  target.addEventListener(E2E_EVENT, onInvoke);
  return () => target.removeEventListener(E2E_EVENT, onInvoke);
}
