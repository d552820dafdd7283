import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  get_api_keys,
  get_settings,
  save_api_keys,
  save_settings,
  session_facility_report,
  desktop_shortcut_triggers,
  type ApiKeysView,
  type DesktopTriggers,
  type FacilityRoad,
  type AudioInputDevice,
  type SettingsView,
} from "../../commands";
import { useEvent } from "../../ipc";
import { DOM_EVENT_AUDIO_INPUTS_CHANGED, EVENT_CONFIG_SYNCED, EVENT_DESKTOP_CHANGED } from "../../names";
import { poll_audio_inputs, refresh_audio_inputs, request_mic_label_refresh } from "../audioInputs";
import Button from "../controls/Button";
import NoticeBanner, { type Notice } from "../controls/NoticeBanner";
import { SettingsRow, SettingsSection } from "../controls/SettingsSection";
import { error_text } from "../account/authText";
import type { PageProps } from "../pages";
import { default_shortcut, desktop_binding_note, desktop_trigger_note, type ShortcutKind } from "./shortcuts";
import DesktopShortcutOffer from "./DesktopShortcutOffer";
import DesktopSupport from "./DesktopSupport";
import ShortcutRecorder from "./ShortcutRecorder";
import "./configuration.css";

type Fields = {
  hotkey: string;
  ptt: string;
  cancel: string;
  polish: string;
  copyInsteadOfPaste: boolean;
  noiseRemoval: boolean;
  dictationSounds: boolean;
  inputDevice: string;
};

const INITIAL: Fields = {
  hotkey: default_shortcut("toggle"),
  ptt: default_shortcut("ptt"),
  cancel: default_shortcut("cancel"),
  polish: default_shortcut("polish"),
  copyInsteadOfPaste: false,
  noiseRemoval: false,
  dictationSounds: true,
  inputDevice: "",
};

const str = (v: unknown) => (typeof v === "string" ? v : undefined);

/** The page's fields from the core's settings view: blanks take their defaults where the core has one. */
export function fields_from_settings(s: Partial<SettingsView> | null | undefined, before: Fields = INITIAL): Fields {
  const v = s ?? {};
  return {
    hotkey: str(v.hotkey) ?? before.hotkey,
    ptt: str(v.push_to_talk_hotkey) ?? before.ptt,
    cancel: str(v.cancel_hotkey) || "Escape",
    polish: str(v.polish_hotkey) || "CmdOrCtrl+Shift+E",
    copyInsteadOfPaste: v.copy_instead_of_paste === true,
    noiseRemoval: v.noise_removal === true,
    dictationSounds: v.dictation_sounds !== false,
    inputDevice: str(v.input_device) ?? "",
  };
}

const SHORTCUT_ROWS: { kind: ShortcutKind; field: "hotkey" | "ptt" | "cancel" | "polish"; label: string; description: string; hint: string }[] = [
  {
    kind: "toggle",
    field: "hotkey",
    label: "Toggle recording",
    description: "Starts and stops recordings",
    hint: "Press once to start, press again to stop. Click the shortcut, then press any key or combination you want to use. Works together with Push to Talk.",
  },
  {
    kind: "cancel",
    field: "cancel",
    label: "Cancel recording",
    description: "Discards the active recording",
    hint: "Press during a recording to discard it. Must be different from your Push to Talk & Toggle recording keys.",
  },
  {
    kind: "ptt",
    field: "ptt",
    label: "Push to Talk",
    description: "Hold to record, release when done",
    hint: "Hold this key to record, release to stop — a single modifier key works well. Works at the same time as Toggle recording.",
  },
  {
    kind: "polish",
    field: "polish",
    label: "Polish selected text",
    description: "Select text in any app, then press this to clean up grammar and wording, in the same language and tone.",
    hint: "Fixes grammar, spelling, punctuation and awkward phrasing only — it does not translate, restyle, or use your Mode's AI instructions. Must include a modifier key.(e.g., Shift+Z or Ctrl/Cmd+Shift+Z)",
  },
];

const SWITCH_ROWS: { field: "copyInsteadOfPaste" | "noiseRemoval" | "dictationSounds"; label: string; hint: string }[] = [
  { field: "copyInsteadOfPaste", label: "Copy instead of paste", hint: "Copy polished text to the clipboard instead of pasting" },
  {
    field: "noiseRemoval",
    label: "Noise removal",
    hint: "Cleans up background noise so your voice is clearer. Processing may take a bit longer when enabled.",
  },
  {
    field: "dictationSounds",
    label: "Dictation sounds",
    hint: "Plays a short, quiet sound when recording starts and when your text is pasted. Turn this off for silent use in meetings.",
  },
];

const KEY_ROWS: { key: keyof ApiKeysView; label: string; hint: string; placeholder: string }[] = [
  { key: "elevenlabs_api_key", label: "ElevenLabs", hint: "Default speech-to-text (Scribe). Required for the Default profile.", placeholder: "…" },
  { key: "openai_api_key", label: "OpenAI", hint: "Default polish model (GPT). Required for the Default profile.", placeholder: "sk-…" },
  { key: "anthropic_api_key", label: "Anthropic", hint: "Claude polish (dev profiles)", placeholder: "sk-ant-…" },
  { key: "groq_api_key", label: "Groq", hint: "Whisper speech-to-text (dev profiles). Optional.", placeholder: "gsk_…" },
  { key: "soniox_api_key", label: "Soniox", hint: "Async speech-to-text (dev profiles). Optional.", placeholder: "…" },
];

const NO_KEYS: ApiKeysView = { anthropic_api_key: "", openai_api_key: "", elevenlabs_api_key: "", groq_api_key: "", soniox_api_key: "" };

/** Shortcuts, microphone and output options, saved together in one go. */
export default function ConfigurationPage({ devTools }: PageProps) {
  const [fields, setFields] = useState<Fields>(INITIAL);
  const [devices, setDevices] = useState<AudioInputDevice[]>([]);
  const [keys, setKeys] = useState<ApiKeysView>(NO_KEYS);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [saving, setSaving] = useState(false);
  // The roads of this desktop's keys (an older core has none).
  const [roads, setRoads] = useState<FacilityRoad[]>([]);
  // The keys the desktop gave the shortcuts, where it binds them (re-read after a save).
  const [triggers, setTriggers] = useState<DesktopTriggers | null>(null);
  const read_triggers = () =>
    desktop_shortcut_triggers().then(
      (t) => live.current && setTriggers(t),
      () => {},
    );
  const read_roads = () =>
    session_facility_report().then(
      (r) => live.current && setRoads(Array.isArray(r?.facilities) ? r.facilities : []),
      () => {},
    );
  useEffect(() => {
    void read_roads();
    void read_triggers();
  }, []);
  // A portal gone or back changes the keys' roads and the triggers the desktop gave.
  useEvent(EVENT_DESKTOP_CHANGED, () => {
    void read_roads();
    void read_triggers();
  });
  const live = useRef(true);
  const devToolsNow = useRef(devTools);
  devToolsNow.current = devTools;

  const load = async () => {
    poll_audio_inputs();
    let settings: SettingsView;
    let list: AudioInputDevice[];
    try {
      [settings, list] = await Promise.all([get_settings(), refresh_audio_inputs()]);
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: error_text(e) });
      return;
    }
    if (!live.current) return;
    setFields((f) => fields_from_settings(settings, f));
    setDevices(list);
    if (!devToolsNow.current) return;
    try {
      const k = await get_api_keys();
      if (live.current) setKeys({ ...NO_KEYS, ...k });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: error_text(e) });
    }
  };

  useEffect(() => {
    live.current = true;
    void load();
    const onDevices = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      if (Array.isArray(detail)) setDevices(detail);
    };
    window.addEventListener(DOM_EVENT_AUDIO_INPUTS_CHANGED, onDevices);
    return () => {
      live.current = false;
      window.removeEventListener(DOM_EVENT_AUDIO_INPUTS_CHANGED, onDevices);
    };
  }, []);
  // Settings pulled from the account replace what is shown, unsaved edits included.
  useEvent(EVENT_CONFIG_SYNCED, () => void load());

  const edit = (patch: Partial<Fields>) => {
    setFields((f) => ({ ...f, ...patch }));
    setNotice(null);
  };
  const known = (id: string) => id === "" || devices.some((d) => d.id === id);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    setSaving(true);
    setNotice(null);
    try {
      if (devTools) {
        await save_api_keys({
          anthropicApiKey: keys.anthropic_api_key,
          openaiApiKey: keys.openai_api_key,
          elevenlabsApiKey: keys.elevenlabs_api_key,
          groqApiKey: keys.groq_api_key,
          sonioxApiKey: keys.soniox_api_key,
        });
      }
      // A microphone that has gone away is saved as the system default.
      const view = await save_settings({
        hotkey: fields.hotkey,
        recordingMode: "both",
        pushToTalkHotkey: fields.ptt,
        cancelHotkey: fields.cancel,
        polishHotkey: fields.polish,
        copyInsteadOfPaste: fields.copyInsteadOfPaste,
        noiseRemoval: fields.noiseRemoval,
        dictationSounds: fields.dictationSounds,
        inputDevice: known(fields.inputDevice) ? fields.inputDevice : "",
      });
      if (!live.current) return;
      setFields((f) => fields_from_settings(view, f));
      request_mic_label_refresh();
      void read_triggers();
      setNotice({ kind: "success", message: "Settings saved successfully" });
    } catch (err) {
      if (live.current) setNotice({ kind: "error", message: error_text(err) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  return (
    <form className="settings-form config-form" onSubmit={save}>
      <NoticeBanner notice={notice} onDismiss={() => setNotice(null)} />
      <DesktopSupport />
      <SettingsSection title="Keyboard shortcuts">
        {SHORTCUT_ROWS.map((r) => (
          <SettingsRow key={r.kind} label={r.label} description={r.description} hint={r.hint} className="settings-row--shortcut">
            <ShortcutRecorder
              kind={r.kind}
              value={fields[r.field]}
              onChange={(v) => edit({ [r.field]: v })}
              note={desktop_binding_note(roads, r.kind, fields[r.field]) ?? desktop_trigger_note(triggers, r.kind)}
            />
          </SettingsRow>
        ))}
        <DesktopShortcutOffer />
      </SettingsSection>
      <SettingsSection title="Recording">
        <SettingsRow
          label="Microphone"
          hint="Input device used for dictation. System default follows the OS mic. List updates when devices are plugged or unplugged."
        >
          <select
            aria-label="Microphone"
            value={known(fields.inputDevice) ? fields.inputDevice : ""}
            onFocus={() => void refresh_audio_inputs().then((l) => live.current && setDevices(l))}
            onChange={(e) => edit({ inputDevice: e.target.value })}
          >
            <option value="">System default</option>
            {devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.is_default ? `${d.name} (Default)` : d.name}
              </option>
            ))}
          </select>
        </SettingsRow>
        {SWITCH_ROWS.map((r) => (
          <SettingsRow key={r.field} label={r.label} hint={r.hint}>
            <input
              type="checkbox"
              className="settings-row-checkbox"
              aria-label={r.label}
              checked={fields[r.field]}
              onChange={(e) => edit({ [r.field]: e.target.checked })}
            />
          </SettingsRow>
        ))}
      </SettingsSection>
      {devTools && (
        <SettingsSection title="API keys">
          {KEY_ROWS.map((r) => (
            <SettingsRow key={r.key} label={r.label} hint={r.hint}>
              <input
                type="password"
                aria-label={r.label}
                spellCheck={false}
                autoComplete="off"
                placeholder={r.placeholder}
                value={keys[r.key]}
                onChange={(e) => {
                  setKeys((k) => ({ ...k, [r.key]: e.target.value }));
                  setNotice(null);
                }}
              />
            </SettingsRow>
          ))}
        </SettingsSection>
      )}
      <div className="settings-actions">
        <Button type="submit" variant="primary" disabled={saving}>
          {saving ? "Saving…" : "Save"}
        </Button>
      </div>
    </form>
  );
}
