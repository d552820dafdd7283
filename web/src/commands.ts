// The core's commands as the page calls them: each command's name exists here once,
// with the keys of its arguments and the shape of its answer. Views call these
// functions, never `invoke` with a name of their own, so that a renamed command or
// argument key is one edit and a mistyped one does not compile.
//
// The answer types say what the core sends (its JSON records); views that draw an
// answer still read it defensively, since a page must survive an older core.
import { invoke } from "./ipc";

// ---- records of the core ----------------------------------------------------

/** The session summary every sign-in command answers. */
export interface SessionInfo {
  logged_in: boolean;
  email?: string | null;
  user_id?: string | null;
  cloud_mode: boolean;
}

export interface AuthConfig {
  supabase_url: string;
  supabase_anon_key: string;
  site_url: string;
  cloud_mode: boolean;
}

export interface SettingsView {
  language: string;
  tone: string;
  hotkey: string;
  recording_mode: string;
  push_to_talk_hotkey: string;
  cancel_hotkey: string;
  polish_hotkey: string;
  copy_instead_of_paste: boolean;
  noise_removal: boolean;
  dictation_sounds: boolean;
  input_device: string;
  hotkey_warning?: string;
}

export interface SaveSettingsArgs {
  hotkey: string;
  recordingMode: string;
  pushToTalkHotkey: string;
  cancelHotkey: string;
  polishHotkey: string;
  copyInsteadOfPaste: boolean;
  noiseRemoval: boolean;
  dictationSounds: boolean;
  inputDevice: string;
}

export interface ApiKeysView {
  anthropic_api_key: string;
  openai_api_key: string;
  elevenlabs_api_key: string;
  groq_api_key: string;
  soniox_api_key: string;
}

export interface SaveApiKeysArgs {
  anthropicApiKey: string;
  openaiApiKey: string;
  elevenlabsApiKey: string;
  groqApiKey: string;
  sonioxApiKey: string;
}

/** One dictation mode, in the key order the core writes it. */
export interface Profile {
  id: string;
  name: string;
  kind: string;
  catalog_slug: string;
  stt_provider: string;
  stt_model: string;
  language: string;
  output_mode: string;
  llm_provider: string;
  llm_model: string;
  temperature: number;
  max_tokens: number;
  prompt_template: string;
  tone: string;
}

export interface ProfilesView {
  profiles: Profile[];
  active_profile_id: string;
}

export interface ModeCatalogEntry {
  id: number;
  slug: string;
  name: string;
  description: string;
  default_tone: string;
  prompt_template: string;
  sort_order: number;
}

export interface AudioInputDevice {
  id: string;
  name: string;
  is_default: boolean;
}

export interface HistoryEntry {
  id: string;
  timestamp_ms: number;
  profile_name: string;
  language: string;
  tone: string;
  output_mode: string;
  prompt_template: string;
  transcript_native: string;
  polished_text?: string;
  status?: string;
  kind?: string;
}

// ---- the commands -------------------------------------------------------------

// Small windows.
export const toast_take_pending = () => invoke<string | null>("toast_take_pending");
export const preview_get_state = () => invoke<unknown>("preview_get_state");
export const preview_retry = () => invoke<null>("preview_retry");
export const preview_cancel = () => invoke<null>("preview_cancel");

// Update dialog.
export const update_dialog_state = () => invoke<unknown>("update_dialog_state");
export const update_install = () => invoke<null>("update_install");
export const update_remind_later = () => invoke<null>("update_remind_later");
export const update_skip_version = () => invoke<null>("update_skip_version");
export const update_relaunch = () => invoke<null>("update_relaunch");
export const update_set_auto_install = (enabled: boolean) => invoke<null>("update_set_auto_install", { enabled });
export const update_dialog_close = () => invoke<null>("update_dialog_close");

// Settings window frame.
export const dev_tools_enabled = () => invoke<boolean>("dev_tools_enabled");
export const cloud_mode_enabled = () => invoke<boolean>("cloud_mode_enabled");
export const get_input_device_label = () => invoke<string>("get_input_device_label");

// Account.
export const auth_get_config = () => invoke<AuthConfig>("auth_get_config");
export const auth_get_session = () => invoke<SessionInfo>("auth_get_session");
export const auth_try_restore = () => invoke<SessionInfo>("auth_try_restore");
export const auth_sign_in_password = (email: string, password: string) =>
  invoke<SessionInfo>("auth_sign_in_password", { email, password });
export const auth_set_session = (accessToken: string, refreshToken: string) =>
  invoke<SessionInfo>("auth_set_session", { accessToken, refreshToken });
export const auth_start_google_loopback = () => invoke<{ port: number }>("auth_start_google_loopback");
export const auth_wait_google_loopback = () => invoke<string>("auth_wait_google_loopback");
export const auth_cancel_google_loopback = () => invoke<null>("auth_cancel_google_loopback");
export const auth_exchange_handoff = (code: string) => invoke<SessionInfo>("auth_exchange_handoff", { code });
export const auth_logout = () => invoke<null>("auth_logout");

// Configuration.
export const get_settings = () => invoke<SettingsView>("get_settings");
export const save_settings = (args: SaveSettingsArgs) =>
  invoke<SettingsView>("save_settings", { ...args } as Record<string, unknown>);
export const get_api_keys = () => invoke<ApiKeysView>("get_api_keys");
export const save_api_keys = (args: SaveApiKeysArgs) => invoke<null>("save_api_keys", { ...args } as Record<string, unknown>);
export const list_audio_input_devices = () => invoke<AudioInputDevice[]>("list_audio_input_devices");

// Modes.
export const get_profiles = () => invoke<ProfilesView>("get_profiles");
export const save_profile = (profile: Profile) => invoke<ProfilesView>("save_profile", { profile });
export const delete_profile = (id: string) => invoke<ProfilesView>("delete_profile", { id });
export const set_active_profile = (id: string) => invoke<ProfilesView>("set_active_profile", { id });
export const fetch_mode_catalog = () => invoke<ModeCatalogEntry[]>("fetch_mode_catalog");

// History.
export const history_list = () => invoke<HistoryEntry[]>("history_list");
export const history_delete = (id: string) => invoke<null>("history_delete", { id });
export const history_clear = () => invoke<null>("history_clear");

// ---- the desktop's own shortcut (GNOME before 48: no shortcut portal) ----------

/** Whether the page offers to add the toggle as a custom shortcut of the desktop. */
export interface DesktopShortcutOffer {
  offered: boolean;
  /** The exact command the shortcut runs. */
  command: string;
  /** Ours is in the desktop's settings already. */
  added: boolean;
}
export const desktop_toggle_shortcut = () => invoke<DesktopShortcutOffer>("desktop_toggle_shortcut");
export const add_desktop_toggle_shortcut = () => invoke<DesktopShortcutOffer>("add_desktop_toggle_shortcut");
// ---- the desktop session ------------------------------------------------------

/** One facility of the desktop and the road it takes here. */
export interface FacilityRoad {
  facility: "shortcuts" | "push_to_talk" | "paste_keys" | "clipboard" | "focus" | "tray_menu" | string;
  road: string;
  state: "works" | "limited" | "absent" | string;
  note: string;
  remedy: string;
}
export interface SessionFacilityReport {
  session: string;
  /** The desktop as its users call it ("GNOME", "KDE Plasma", "sway"). */
  desktop?: string;
  wayland: boolean;
  xwayland: boolean;
  /** Whether a tray host shows the tray's icon; null while not known. */
  tray?: boolean | null;
  facilities: FacilityRoad[];
}
/** Null until dictation has chosen the facilities at start. */
export const session_facility_report = () => invoke<SessionFacilityReport | null>("session_facility_report");

/** The trigger the desktop gave one shortcut (the desktop portal's road). */
export interface DesktopTrigger {
  asked: string;
  /** Empty: the desktop gave it no key. */
  assigned: string;
}
/** Per shortcut kind; null where the program binds its keys itself. */
export type DesktopTriggers = Partial<Record<"toggle" | "ptt" | "polish", DesktopTrigger | null>>;
export const desktop_shortcut_triggers = () => invoke<DesktopTriggers | null>("desktop_shortcut_triggers");
