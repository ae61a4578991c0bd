import { AuthProvider } from "@/auth/AuthProvider";
import { NotificationProvider } from "@/components/notifications/NotificationProvider";
import { AuthFlowManager, GateBoundary } from "@/gate/AuthFlowManager";
import { ScreenRecordingProvider } from "@/recording/ScreenRecordingProvider";
import { UpdaterStatus } from "@/updater/UpdaterStatus";

/** The main window's component stack: the providers, the gate (with the shell) and the updater. */
export function MainApp() {
  return (
    <AuthProvider>
      <NotificationProvider>
        <ScreenRecordingProvider>
          <GateBoundary>
            <AuthFlowManager />
          </GateBoundary>
          <UpdaterStatus />
        </ScreenRecordingProvider>
      </NotificationProvider>
    </AuthProvider>
  );
}
