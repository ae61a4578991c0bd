import { Component, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lazyComponent } from "@/lib/lazy-component";
import { render, settle, type Rendered } from "../support/render";

function Greeting({ name }: { name: string }) {
  return <p>Hello {name}</p>;
}

class Boundary extends Component<{ children?: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
  render() {
    return this.state.error ? <p role="alert">failed: {this.state.error}</p> : this.props.children;
  }
}

/** A loader the test resolves or rejects by hand, counting its calls. */
function manualLoader() {
  const calls: Array<{ resolve(c: typeof Greeting): void; reject(e: unknown): void }> = [];
  const load = () =>
    new Promise<typeof Greeting>((resolve, reject) => {
      calls.push({ resolve, reject });
    });
  return { load, calls };
}

describe("lazyComponent", () => {
  let shown: Rendered[] = [];
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    for (const r of shown) r.unmount();
    shown = [];
  });
  const show = (node: ReactNode) => {
    const r = render(node);
    shown.push(r);
    return r;
  };

  it("renders nothing until its chunk is there, then the component with its props; loads once", async () => {
    const { load, calls } = manualLoader();
    const Lazy = lazyComponent(load);
    const first = show(<Lazy name="Ada" />);
    const second = show(<Lazy name="Bob" />);
    await settle();
    expect(first.container.innerHTML).toBe("");
    expect(calls).toHaveLength(1);

    calls[0].resolve(Greeting);
    await settle();
    expect(first.container.textContent).toBe("Hello Ada");
    expect(second.container.textContent).toBe("Hello Bob");

    // Mounted again once loaded: the component at once, with no second load.
    const third = show(<Lazy name="Cy" />);
    expect(third.container.textContent).toBe("Hello Cy");
    await expect(Lazy.preload()).resolves.toBe(Greeting);
    expect(calls).toHaveLength(1);
  });

  it("shows a chunk that fails to load in the nearest error boundary, and loads again on the next mount", async () => {
    const { load, calls } = manualLoader();
    const Lazy = lazyComponent(load);
    const failed = show(
      <Boundary>
        <Lazy name="Ada" />
      </Boundary>,
    );
    await settle();
    calls[0].reject(new Error("Failed to fetch dynamically imported module"));
    await settle();
    expect(failed.container.querySelector('[role="alert"]')?.textContent).toBe(
      "failed: Failed to fetch dynamically imported module",
    );

    const retried = show(
      <Boundary>
        <Lazy name="Bob" />
      </Boundary>,
    );
    await settle();
    expect(calls).toHaveLength(2);
    calls[1].resolve(Greeting);
    await settle();
    expect(retried.container.textContent).toBe("Hello Bob");
  });
});
