import { useEffect, useMemo, useRef, useState } from "react";
import {
  delete_profile,
  fetch_mode_catalog,
  get_profiles,
  save_profile,
  set_active_profile,
  type ModeCatalogEntry,
  type Profile,
  type ProfilesView,
} from "../../commands";
import { useEvent } from "../../ipc";
import { EVENT_CONFIG_SYNCED } from "../../names";
import { error_text } from "../account/authText";
import AddModeMenu from "../controls/AddModeMenu";
import Button from "../controls/Button";
import ConfirmDialog from "../controls/ConfirmDialog";
import { cx } from "../controls/floating";
import HoverTooltip from "../controls/HoverTooltip";
import LanguageSelect from "../controls/LanguageSelect";
import NoticeBanner, { type Notice } from "../controls/NoticeBanner";
import { SettingsRow, SettingsSection } from "../controls/SettingsSection";
import type { PageProps } from "../pages";
import { input_languages, tone_options } from "./languages";
import { cut, NAME_MAX, new_mode, PROMPT_MAX, read_profile, sorted_catalog, unique_mode_name } from "./modeRules";
import "./modes.css";

const LANGUAGE_HINT =
  "The language you speak into the mic. Automatic guesses; pick the language when you know it — that is more accurate. If the text comes out in the wrong language or alphabet, pick the language you spoke. Some languages are not heard in Automatic — keep those selected here.";
const INSTRUCTIONS =
  "Tell the AI how to rewrite what you dictate. Leave this blank to just fix grammar, punctuation and wording. Polish selected text ignores these instructions — it always does a light cleanup in the language you typed.";
const PLACEHOLDER = [
  "Write plain instructions, for example:",
  "• Translate everything into clear professional English",
  "• Make it short and casual for Slack",
  "• Keep my words, but fix grammar and remove fillers",
].join("\n");

/** A catalog mode whose instructions are blank takes them from the catalog (until saved, only in the editor). */
async function fill_catalog_prompt(mode: Profile): Promise<Profile> {
  if (mode.kind !== "system" || mode.catalog_slug === "" || mode.prompt_template.trim() !== "") return mode;
  try {
    const entry = (await fetch_mode_catalog()).find((e) => e?.slug === mode.catalog_slug);
    if (entry && typeof entry.prompt_template === "string" && entry.prompt_template !== "")
      return { ...mode, prompt_template: cut(entry.prompt_template, PROMPT_MAX) };
  } catch {
    // the editor shows the mode as stored
  }
  return mode;
}

// A name cut off in the list shows whole in a tooltip; an uncut one needs none.
const fullNameIfCut = (el: HTMLElement | null, name: string) => () =>
  el && el.scrollWidth > el.clientWidth + 1 ? name : null;

function ModeItem({ mode, selected, active, onPick }: { mode: Profile; selected: boolean; active: boolean; onPick: () => void }) {
  const nameRef = useRef<HTMLSpanElement>(null);
  return (
    <button type="button" className={cx("modes-item", selected && "is-selected")} onClick={onPick}>
      <HoverTooltip text={() => fullNameIfCut(nameRef.current, mode.name)()} className="hover-tooltip-anchor--flex">
        <span ref={nameRef} className="modes-item-name">
          {mode.name}
        </span>
      </HoverTooltip>
      {active && <span className="modes-badge">Active</span>}
    </button>
  );
}

/** The user's modes: the list, and an editor for one working copy. */
export default function ModesPage(_: PageProps) {
  const [modes, setModes] = useState<Profile[]>([]);
  const [activeId, setActiveId] = useState("");
  const [draft, setDraft] = useState<Profile | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [catalog, setCatalog] = useState<ModeCatalogEntry[]>([]);
  const [catalogLoaded, setCatalogLoaded] = useState(false);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  const [bringIntoView, setBringIntoView] = useState(0);
  const newButton = useRef<HTMLButtonElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  const modesNow = useRef(modes);
  modesNow.current = modes;

  const choose = async (mode: Profile) => setDraft(await fill_catalog_prompt(mode));

  const apply = (raw: ProfilesView, preferred?: (list: Profile[]) => Profile | undefined) => {
    const list = Array.isArray(raw?.profiles) ? raw.profiles.map(read_profile) : [];
    const active = typeof raw?.active_profile_id === "string" ? raw.active_profile_id : "";
    setModes(list);
    setActiveId(active);
    const pick = preferred?.(list) ?? list.find((m) => m.id === active) ?? list[0];
    if (pick) void choose(pick);
  };
  const byId = (id: string) => (list: Profile[]) => list.find((m) => m.id === id);

  const load = () =>
    get_profiles().then(
      (v) => live.current && apply(v),
      (e) => live.current && setNotice({ kind: "error", message: error_text(e) }),
    );

  useEffect(() => {
    live.current = true;
    void load();
    fetch_mode_catalog().then(
      (c) => {
        if (!live.current) return;
        setCatalog(sorted_catalog(c));
        setCatalogError(null);
        setCatalogLoaded(true);
      },
      (e) => {
        if (!live.current) return;
        setCatalog([]);
        setCatalogError(error_text(e));
        setCatalogLoaded(true);
      },
    );
    return () => {
      live.current = false;
    };
  }, []);
  useEvent(EVENT_CONFIG_SYNCED, () => void load());

  // A new mode is brought into view: the column to its top, then the name field focused.
  useEffect(() => {
    if (bringIntoView === 0) return;
    const column = document.querySelector(".app-content");
    column?.scrollTo({ top: 0 });
    const frame = requestAnimationFrame(() => column?.scrollTo({ top: 0 }));
    const focus = () => {
      window.clearTimeout(timer);
      window.removeEventListener("keyup", focus);
      nameField.current?.focus();
    };
    const timer = window.setTimeout(focus, 80);
    window.addEventListener("keyup", focus);
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
      window.removeEventListener("keyup", focus);
    };
  }, [bringIntoView]);

  const startNew = (mode: Profile) => {
    setDraft(mode);
    setMenuOpen(false);
    setNotice(null);
    setBringIntoView((n) => n + 1);
  };

  const edit = (patch: Partial<Profile>) => {
    setDraft((d) => (d ? { ...d, ...patch } : d));
    setNotice(null);
  };

  const save = async () => {
    if (!draft) return;
    const name = cut(draft.name.trim(), NAME_MAX);
    if (name === "") return setNotice({ kind: "error", message: "Profile name cannot be empty." });
    const clash = modes.some((m) => (draft.id === "" || m.id !== draft.id) && m.name.trim().toLowerCase() === name.toLowerCase());
    if (clash) return setNotice({ kind: "error", message: "A profile with this name already exists." });
    const isNew = draft.id === "";
    setSaving(true);
    setNotice(null);
    try {
      const view = await save_profile({ ...draft, name, prompt_template: cut(draft.prompt_template, PROMPT_MAX) });
      if (!live.current) return;
      apply(view, (list) => (isNew ? undefined : list.find((m) => m.id === draft.id)) ?? list.find((m) => m.name === name));
      setNotice({ kind: "success", message: isNew ? "Profile created successfully" : "Profile saved successfully" });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: error_text(e) });
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const makeActive = async () => {
    if (!draft) return;
    setNotice(null);
    try {
      const view = await set_active_profile(draft.id);
      if (!live.current) return;
      apply(view, byId(draft.id));
      setNotice({ kind: "success", message: "Active profile updated" });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: error_text(e) });
    }
  };

  const remove = async () => {
    if (!draft) return;
    setDeleting(true);
    setNotice(null);
    try {
      const view = await delete_profile(draft.id);
      if (!live.current) return;
      apply(view);
      setNotice({ kind: "success", message: "Profile deleted successfully" });
    } catch (e) {
      if (live.current) setNotice({ kind: "error", message: error_text(e) });
    } finally {
      if (live.current) {
        setConfirming(false);
        setDeleting(false);
      }
    }
  };

  const languageValue = useMemo(
    () => (draft && input_languages.some((l) => l.value === draft.language) ? draft.language : "auto"),
    [draft],
  );
  const isNew = draft?.id === "";
  const lastOne = modes.length <= 1;
  const automatic = !draft || draft.language.trim() === "" || draft.language.trim().toLowerCase() === "auto";

  return (
    <div className="modes">
      <div className="modes-list">
        <div className="modes-list-header">
          <span>Profiles</span>
          <button
            ref={newButton}
            type="button"
            className={cx("modes-new", menuOpen && "is-open")}
            aria-label="Add mode"
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => setMenuOpen((o) => !o)}
          >
            + New
          </button>
        </div>
        {modes.map((m) => (
          <ModeItem
            key={m.id}
            mode={m}
            selected={!isNew && draft?.id === m.id}
            active={m.id === activeId}
            onPick={() => {
              setNotice(null);
              void choose(m);
            }}
          />
        ))}
        {draft && isNew && (
          <button type="button" className="modes-item is-selected" disabled>
            <span className="modes-item-name">{draft.name} (unsaved)</span>
          </button>
        )}
      </div>
      {menuOpen && (
        <AddModeMenu
          anchorRef={newButton}
          catalog={catalog}
          loading={!catalogLoaded}
          error={catalogError}
          onSelect={(entry) => startNew(new_mode(entry, modesNow.current))}
          onClose={() => setMenuOpen(false)}
        />
      )}
      {draft ? (
        <div className="modes-editor">
          <NoticeBanner notice={notice} onDismiss={() => setNotice(null)} />
          <SettingsSection title="General">
            <SettingsRow label="Profile name">
              <input
                ref={nameField}
                type="text"
                aria-label="Profile name"
                maxLength={NAME_MAX}
                spellCheck={false}
                autoComplete="off"
                value={draft.name}
                onChange={(e) => edit({ name: e.target.value })}
              />
            </SettingsRow>
          </SettingsSection>
          <SettingsSection title="Output">
            <SettingsRow
              label="Input language"
              hint={LANGUAGE_HINT}
              description={automatic ? "If the text comes out in the wrong language, pick the language you spoke." : undefined}
            >
              <LanguageSelect label="Input language" value={languageValue} options={input_languages} onChange={(v) => edit({ language: v })} />
            </SettingsRow>
            <SettingsRow label="Tone">
              <select aria-label="Tone" value={draft.tone} onChange={(e) => edit({ tone: e.target.value })}>
                {tone_options.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
            </SettingsRow>
          </SettingsSection>
          <SettingsSection title="AI instructions" description={INSTRUCTIONS}>
            {draft.kind === "system" && (
              <p className="system-mode-info">ℹ️ This template is from the VoxKite catalog. You can customize it for your needs.</p>
            )}
            <SettingsRow layout="stacked">
              <textarea
                className="modes-prompt"
                aria-label="AI instructions"
                rows={12}
                maxLength={PROMPT_MAX}
                spellCheck={false}
                placeholder={PLACEHOLDER}
                value={draft.prompt_template}
                onChange={(e) => edit({ prompt_template: e.target.value })}
              />
            </SettingsRow>
          </SettingsSection>
          <div className="modes-actions">
            <Button variant="primary" disabled={saving} onClick={() => void save()}>
              {saving ? "Saving…" : isNew ? "Create profile" : "Save profile"}
            </Button>
            {!isNew && draft.id !== activeId && <Button onClick={() => void makeActive()}>Set active</Button>}
            <Button onClick={() => startNew({ ...draft, id: "", name: unique_mode_name(draft.name, modes) })}>Duplicate</Button>
            {!isNew &&
              (lastOne ? (
                <HoverTooltip text="Cannot delete the last profile.">
                  <Button variant="danger" disabled>
                    Delete
                  </Button>
                </HoverTooltip>
              ) : (
                <Button variant="danger" onClick={() => setConfirming(true)}>
                  Delete
                </Button>
              ))}
          </div>
        </div>
      ) : (
        <p className="modes-empty">Select or create a profile.</p>
      )}
      {confirming && draft && !isNew && (
        <ConfirmDialog
          title="Delete this profile?"
          body={`This will permanently delete the ${draft.name} profile.`}
          confirmLabel={deleting ? "Deleting…" : "Delete"}
          busy={deleting}
          escapeCloses
          onCancel={() => setConfirming(false)}
          onConfirm={() => void remove()}
        />
      )}
    </div>
  );
}
