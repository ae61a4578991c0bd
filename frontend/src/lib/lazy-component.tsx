// A component whose code is a chunk of its own, loaded the first time it is rendered (or asked for
// with preload()). Until the chunk is there it renders nothing; then it renders the component.
//
// Not React.lazy: a lazy component under Suspense commits the fallback first, and React holds the
// resolved content back for up to 300 ms after a fallback was shown ("retry" throttling), which
// would sit on the path of the first paint. Here the loaded module arrives as a plain state update.
// A chunk that fails to load throws during render, so the nearest error boundary shows it.
import { useEffect, useState, type ComponentType } from "react";

export type LazyComponent<P extends object> = ComponentType<P> & {
  /** Starts loading the chunk (once); resolves when the component can render. */
  preload(): Promise<ComponentType<P>>;
};

export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>): LazyComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () => {
    pending ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        pending = null; // a later render tries again
        throw error;
      },
    );
    return pending;
  };

  function Lazy(props: P) {
    const [state, setState] = useState<{ component: ComponentType<P> | null; error?: unknown }>(() => ({
      component: loaded,
    }));
    useEffect(() => {
      if (state.component || state.error !== undefined) return;
      let live = true;
      preload().then(
        (component) => live && setState({ component }),
        (error: unknown) => live && setState({ component: null, error }),
      );
      return () => {
        live = false;
      };
    }, [state]);
    if (state.error !== undefined) throw state.error;
    const Component = state.component;
    return Component ? <Component {...props} /> : null;
  }
  return Object.assign(Lazy, { preload });
}
