import { lazy, Suspense, type ComponentType } from "react";
import { WINDOW_OVERLAY, WINDOW_PREVIEW, WINDOW_TOAST, WINDOW_UPDATE_DIALOG } from "./names";
import CapsuleOverlay from "./overlay/CapsuleOverlay";
import UpdateDialog from "./update/UpdateDialog";
import SettingsApp, { TitlebarDragStrip } from "./settings/SettingsApp";

// A view whose script or stylesheet cannot be loaded leaves its window empty.
function Nothing() {
  return null;
}
const orNothing = (load: () => Promise<{ default: ComponentType }>) => () =>
  load().catch(() => ({ default: Nothing }));

// Loaded the first time their window draws: the view's stylesheet is attached and
// loaded before its script runs, and the window shows nothing until both are ready.
const ToastWindow = lazy(orNothing(() => import("./toast/ToastWindow")));
const Preview = lazy(orNothing(() => import("./preview/Preview")));

/** Picks the view by the exact window label; every other label is the settings window (its drag strip and its frame). */
export default function WindowRouter({ label }: { label: string }) {
  switch (label) {
    case WINDOW_OVERLAY:
      return <CapsuleOverlay />;
    case WINDOW_TOAST:
      return (
        <Suspense fallback={null}>
          <ToastWindow />
        </Suspense>
      );
    case WINDOW_PREVIEW:
      return (
        <Suspense fallback={null}>
          <Preview />
        </Suspense>
      );
    case WINDOW_UPDATE_DIALOG:
      return <UpdateDialog />;
    default:
      return (
        <>
          <TitlebarDragStrip />
          <SettingsApp />
        </>
      );
  }
}
