import { useEffect, useRef } from "react";
import { listen, type NativeEvent } from "@/native";

/**
 * Listens to a native event while the component is mounted; the latest handler is called. A
 * registration that ends after the component went away is undone at once.
 */
export function useNativeEvent<T = unknown>(event: string, handler: (payload: T, event: NativeEvent<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<T>(event, (message) => latest.current(message.payload, message))
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch((error: unknown) => console.error(`Failed to listen to ${event}:`, error));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
