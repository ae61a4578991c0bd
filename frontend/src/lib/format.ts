// Display formats shared by the views.

/** Running time from elapsed milliseconds: "m:ss", or "h:mm:ss" from one hour on. */
export function formatElapsed(elapsedMs: number): string {
  const total = Number.isFinite(elapsedMs) ? Math.max(0, Math.floor(elapsedMs / 1000)) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const ss = String(seconds).padStart(2, "0");
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, "0")}:${ss}`;
  return `${minutes}:${ss}`;
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"] as const;

/** A byte count as "512 B", "1.5 KB", "3.2 MB", "1.0 GB"; "-" for nothing or not above 0. */
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes == null || !Number.isFinite(bytes) || bytes <= 0) return "-";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

/** A time relative to `now`: "just now", "42s ago", "5m from now", "3h ago", "2d ago". */
export function formatRelativeTimeShort(now: number, time: number): string {
  const diff = Math.abs(now - time);
  const suffix = time <= now ? "ago" : "from now";
  if (diff < 15_000) return "just now";
  if (diff < 60_000) return `${Math.round(diff / 1000)}s ${suffix}`;
  if (diff < 3_600_000) return `${Math.round(diff / 60_000)}m ${suffix}`;
  if (diff < 86_400_000) return `${Math.round(diff / 3_600_000)}h ${suffix}`;
  return `${Math.round(diff / 86_400_000)}d ${suffix}`;
}

/** The file name of a path: trailing "/" and "\" removed, then the text after the last one. */
export function basenameFromPath(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut >= 0 ? trimmed.slice(cut + 1) : trimmed;
}

// The user's locale date and time, as `Date.prototype.toLocaleString` writes it. One formatter
// serves every entry: building one is far dearer than using it.
let dateTimeFormat: Intl.DateTimeFormat | undefined;

/** A time (epoch ms) as the user's locale date and time. */
export function formatDateTime(time: number): string {
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return Number.isFinite(time) ? dateTimeFormat.format(time) : new Date(time).toLocaleString();
}
