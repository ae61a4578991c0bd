import { AlertCircle, CheckCircle2, Info, X } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, type ButtonProps } from "@/components/ui/button";
import { createUserFriendlyErrorMessage, extractErrorInfo, logError } from "@/lib/errors";
import { cn } from "@/lib/utils";

export type NotificationType = "info" | "success" | "warning" | "error";

export interface NotificationAction {
  label: string;
  onClick: () => void;
  variant?: ButtonProps["variant"];
  className?: string;
}

export interface Notification {
  id: string;
  title: string;
  message?: string;
  type: NotificationType;
  /** Milliseconds; 0 keeps the notice until it is dismissed. */
  duration: number;
  actionButton?: NotificationAction;
  tag?: string;
  data?: unknown;
  onClick?: () => void;
}

export interface ShowNotificationOptions {
  title: string;
  message?: string;
  type?: NotificationType;
  duration?: number;
  actionButton?: NotificationAction;
}

export interface ShowPersistentNotificationOptions {
  title: string;
  message?: string;
  type?: NotificationType;
  tag?: string;
  data?: unknown;
  onClick?: () => void;
  actionButton?: NotificationAction;
}

export interface NotificationContextValue {
  notifications: readonly Notification[];
  showNotification(options: ShowNotificationOptions): void;
  showPersistentNotification(options: ShowPersistentNotificationOptions): string;
  dismissNotification(id: string): void;
  showError(error: unknown, context?: string, subject?: string): void;
}

export const DEFAULT_NOTIFICATION_DURATION_MS = 5000;
export const ERROR_NOTIFICATION_DURATION_MS = 8000;

const NotificationContext = createContext<NotificationContextValue | null>(null);

/** Up to nine random base-36 characters. */
function noticeId(): string {
  return Math.random().toString(36).slice(2, 11) || "0";
}

export function NotificationProvider({ children }: { children?: ReactNode }) {
  const [notifications, setNotifications] = useState<Notification[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const dismissNotification = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      timers.current.delete(id);
    }
    setNotifications((list) => list.filter((notice) => notice.id !== id));
  }, []);

  const add = useCallback(
    (notice: Omit<Notification, "id">): string => {
      let id = noticeId();
      while (timers.current.has(id)) id = noticeId();
      setNotifications((list) => [...list, { ...notice, id }]);
      if (notice.duration > 0) {
        timers.current.set(
          id,
          setTimeout(() => dismissNotification(id), notice.duration),
        );
      }
      return id;
    },
    [dismissNotification],
  );

  const showNotification = useCallback(
    ({ title, message, type = "info", duration = DEFAULT_NOTIFICATION_DURATION_MS, actionButton }: ShowNotificationOptions) => {
      add({ title, message, type, duration, actionButton });
    },
    [add],
  );

  const showPersistentNotification = useCallback(
    ({ title, message, type = "info", tag, data, onClick, actionButton }: ShowPersistentNotificationOptions) =>
      add({ title, message, type, duration: 0, tag, data, onClick, actionButton }),
    [add],
  );

  const showError = useCallback(
    (error: unknown, context?: string, subject?: string) => {
      void logError(error, context ?? "User Notification");
      add({
        title: "Unexpected Error",
        message: createUserFriendlyErrorMessage(extractErrorInfo(error), subject),
        type: "error",
        duration: ERROR_NOTIFICATION_DURATION_MS,
      });
    },
    [add],
  );

  useEffect(() => {
    const pendingTimers = timers.current;
    return () => {
      for (const timer of pendingTimers.values()) clearTimeout(timer);
      pendingTimers.clear();
    };
  }, []);

  const value = useMemo<NotificationContextValue>(
    () => ({ notifications, showNotification, showPersistentNotification, dismissNotification, showError }),
    [notifications, showNotification, showPersistentNotification, dismissNotification, showError],
  );

  return (
    <NotificationContext.Provider value={value}>
      {children}
      <NotificationStack notifications={notifications} onDismiss={dismissNotification} />
    </NotificationContext.Provider>
  );
}

export function useNotification(): NotificationContextValue {
  const context = useContext(NotificationContext);
  if (!context) throw new Error("useNotification must be used within a NotificationProvider");
  return context;
}

const TYPE_STYLES: Record<NotificationType, { card: string; icon: string }> = {
  info: { card: "border-info/30 bg-[color-mix(in_oklch,var(--color-info)_7%,white)]", icon: "text-info" },
  success: { card: "border-success/40 bg-[color-mix(in_oklch,var(--color-success)_8%,white)]", icon: "text-success" },
  warning: { card: "border-warning/60 bg-[color-mix(in_oklch,var(--color-warning)_12%,white)]", icon: "text-warning-foreground" },
  error: { card: "border-destructive/40 bg-[color-mix(in_oklch,var(--color-destructive)_7%,white)]", icon: "text-destructive" },
};

function NoticeIcon({ type, className }: { type: NotificationType; className: string }) {
  if (type === "success") return <CheckCircle2 aria-hidden className={className} />;
  if (type === "info") return <Info aria-hidden className={className} />;
  return <AlertCircle aria-hidden className={className} />;
}

function NotificationStack({
  notifications,
  onDismiss,
}: {
  notifications: readonly Notification[];
  onDismiss: (id: string) => void;
}) {
  if (notifications.length === 0) return null;
  return (
    <div
      aria-live="polite"
      data-testid="notification-stack"
      className="pointer-events-none fixed top-0 right-0 z-[2147483647] flex w-full max-w-[420px] flex-col gap-3 p-4"
    >
      {notifications.map((notice) => {
        const styles = TYPE_STYLES[notice.type];
        return (
          <div
            key={notice.id}
            role={notice.type === "error" || notice.type === "warning" ? "alert" : "status"}
            data-notification-type={notice.type}
            data-notification-id={notice.id}
            className={cn(
              "pointer-events-auto flex items-start gap-3 rounded-lg border p-4 shadow-lg",
              styles.card,
              notice.onClick && "cursor-pointer",
            )}
            onClick={notice.onClick}
          >
            <NoticeIcon type={notice.type} className={cn("mt-0.5 size-5 shrink-0", styles.icon)} />
            <div className="min-w-0 flex-1">
              <p className="text-sm font-semibold text-foreground">{notice.title}</p>
              {notice.message ? (
                <p className="mt-1 text-sm break-words text-muted-foreground">{notice.message}</p>
              ) : null}
              {notice.actionButton ? (
                <Button
                  size="sm"
                  variant={notice.actionButton.variant ?? "default"}
                  className={cn("mt-3", notice.actionButton.className)}
                  onClick={(event) => {
                    event.stopPropagation();
                    notice.actionButton?.onClick();
                  }}
                >
                  {notice.actionButton.label}
                </Button>
              ) : null}
            </div>
            <button
              type="button"
              aria-label="Dismiss"
              title="Dismiss"
              className="rounded-sm p-0.5 text-muted-foreground transition-colors hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
              onClick={(event) => {
                event.stopPropagation();
                onDismiss(notice.id);
              }}
            >
              <X aria-hidden className="size-4" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
