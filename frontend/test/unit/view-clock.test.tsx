// The views' clock: a tick reaches what shows a time, and each such text is drawn again only when
// it changes; a newer item reads a time that has caught up with it in its first drawing.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BUSY_CLOCK_MS, IDLE_CLOCK_MS, useViewClock } from "@/shell/shell-effects";
import { useRelativeTime, useViewNow, ViewClockContext } from "@/shell/view-clock";
import { render, type Rendered } from "../support/render";

const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);

describe("the views' clock", () => {
  let drawn: Record<string, string[]>;
  let shown: Rendered | undefined;

  function Time({ name, time }: { name: string; time: number }) {
    const text = useRelativeTime(time);
    (drawn[name] ??= []).push(text);
    return <span>{text}</span>;
  }
  function Running({ since }: { since: number }) {
    const now = useViewNow();
    (drawn.running ??= []).push(String(Math.floor((now - since) / 1000)));
    return null;
  }
  function Shell({ recording, items, newest }: { recording: boolean; items: number[]; newest: number | null }) {
    const clock = useViewClock(recording, newest);
    (drawn.shell ??= []).push("");
    return (
      <ViewClockContext.Provider value={clock}>
        {items.map((time) => (
          <Time key={time} name={String(time)} time={time} />
        ))}
        <Running since={T0} />
      </ViewClockContext.Provider>
    );
  }

  /** Lets `count` ticks of `ms` pass, each drawn on its own. */
  function ticks(count: number, ms: number) {
    for (let i = 0; i < count; i += 1) act(() => vi.advanceTimersByTime(ms));
  }

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    drawn = {};
  });
  afterEach(() => {
    shown?.unmount();
    shown = undefined;
    vi.useRealTimers();
  });

  it("ticks at 4 Hz while recording and draws a relative time again only when its text changes", () => {
    const old = T0 - 3 * 3_600_000;
    shown = render(<Shell recording items={[T0 - 10_000, old]} newest={T0 - 10_000} />);
    ticks(10, BUSY_CLOCK_MS);
    expect(drawn.running).toEqual(["0", "0", "0", "0", "1", "1", "1", "1", "2", "2", "2"]);
    expect(drawn.shell).toHaveLength(1);
    // 10 s ago at first, 15 s after 20 ticks, 16 s after 4 more.
    ticks(14, BUSY_CLOCK_MS);
    expect(drawn[String(T0 - 10_000)]).toEqual(["just now", "15s ago", "16s ago"]);
    expect(drawn[String(old)]).toEqual(["3h ago"]);
    expect(shown.container.textContent).toBe("16s ago3h ago");
  });

  it("ticks every 30 s when nothing records", () => {
    shown = render(<Shell recording={false} items={[T0 - 50_000]} newest={T0 - 50_000} />);
    ticks(1, IDLE_CLOCK_MS - 1);
    expect(shown.container.textContent).toBe("50s ago");
    ticks(1, 1);
    expect(shown.container.textContent).toBe("1m ago");
    expect(drawn.running).toHaveLength(2);
  });

  it("shows an item made between two idle ticks as just made, in its first drawing", () => {
    shown = render(<Shell recording={false} items={[T0 - 60_000]} newest={T0 - 60_000} />);
    vi.setSystemTime(T0 + 20_000);
    const made = T0 + 19_000;
    act(() => shown!.root.render(<Shell recording={false} items={[made, T0 - 60_000]} newest={made} />));
    expect(drawn[String(made)]).toEqual(["just now"]);
    expect(shown.container.textContent).toBe("just now1m ago");
  });
});
