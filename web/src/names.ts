// Window labels and event names shared by every view. The views loaded on demand
// import them from here (the main script) so that each name exists once. Command
// names live in commands.ts, beside the types of their arguments and results.

export const WINDOW_OVERLAY = "overlay";
export const WINDOW_TOAST = "toast";
export const WINDOW_PREVIEW = "preview";
export const WINDOW_UPDATE_DIALOG = "update-dialog";

// Events of the core.
export const EVENT_CAPSULE_PHASE = "capsule:phase";
export const EVENT_TOAST_SHOW = "toast:show";
export const EVENT_PREVIEW_STATE = "preview:state";
export const EVENT_UPDATE_DIALOG_STATE = "update-dialog:state";
export const EVENT_SETTINGS_SHOW_NOTICE = "settings:show-notice";
export const EVENT_CONFIG_SYNCED = "config:synced";
export const EVENT_SESSION_REVOKED = "auth:session-revoked";
export const EVENT_SESSION_RESTORED = "auth:session-restored";
export const EVENT_AUTH_URL = "voxkite-auth-url";
export const EVENT_AUDIO_INPUTS_CHANGED = "audio:inputs-changed";
/** What the core says of this desktop changed (a consent, a portal, the tray host): read the report again. */
export const EVENT_DESKTOP_CHANGED = "desktop:changed";

// Events the settings window's own parts send each other on the page's window (DOM
// events, never seen by the core).
export const DOM_EVENT_MIC_LABEL_REFRESH = "zerin:mic-label-refresh";
export const DOM_EVENT_AUDIO_INPUTS_CHANGED = "zerin:audio-inputs-changed";

// The four small borderless windows draw their own panel on a transparent page.
export const SMALL_WINDOWS: readonly string[] = [WINDOW_OVERLAY, WINDOW_TOAST, WINDOW_PREVIEW, WINDOW_UPDATE_DIALOG];
