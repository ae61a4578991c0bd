import { useRelativeTime } from "./view-clock";

/** `time` relative to the views' clock, drawn again only when the text changes. */
export function RelativeTime({ time }: { time: number }) {
  return <>{useRelativeTime(time)}</>;
}
