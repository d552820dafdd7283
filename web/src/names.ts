// Window labels and event names shared by every view. The views loaded on demand
// import them from here (the main script) so that each name exists once.

export const WINDOW_OVERLAY = "overlay";
export const WINDOW_TOAST = "toast";
export const WINDOW_PREVIEW = "preview";
export const WINDOW_UPDATE_DIALOG = "update-dialog";

export const EVENT_CAPSULE_PHASE = "capsule:phase";
export const EVENT_TOAST_SHOW = "toast:show";
export const EVENT_PREVIEW_STATE = "preview:state";
export const EVENT_UPDATE_DIALOG_STATE = "update-dialog:state";
export const EVENT_SETTINGS_SHOW_NOTICE = "settings:show-notice";

// The four small borderless windows draw their own panel on a transparent page.
export const SMALL_WINDOWS: readonly string[] = [WINDOW_OVERLAY, WINDOW_TOAST, WINDOW_PREVIEW, WINDOW_UPDATE_DIALOG];
