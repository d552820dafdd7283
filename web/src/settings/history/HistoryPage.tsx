import { useEffect, useMemo, useRef, useState } from "react";
import { history_clear, history_delete, history_list, type HistoryEntry } from "../../commands";
import { error_text } from "../account/authText";
import Button from "../controls/Button";
import ConfirmDialog from "../controls/ConfirmDialog";
import { cx } from "../controls/floating";
import type { PageProps } from "../pages";
import {
  entry_date_time,
  group_by_day,
  instructions_preview,
  is_no_voice,
  is_typed,
  language_label,
  matches_history_search,
  NO_VOICE_TEXT,
  original_text,
  processed_text,
  tone_label,
} from "./historyRules";
import "./history.css";

export const COPY_MARK_MS = 1500;

type Version = "processed" | "original";

const Icon = ({ d }: { d: string }) => (
  <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round">
    <path d={d} />
  </svg>
);
const COPY = "M5.5 5.5h7v8h-7zM3.5 10.5v-8h7";
const INFO = "M8 14.5a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM8 7.5v4M8 5h0";
const BIN = "M2.5 4.5h11M6 4.5V2.5h4v2M4 4.5l.7 9h6.6l.7-9M6.8 7v4.5M9.2 7v4.5";
const LENS = "M7 12.5a5.5 5.5 0 1 0 0-11 5.5 5.5 0 0 0 0 11zM11 11l3.5 3.5";

/** Past dictations and polished selections, by day, newest first. */
export default function HistoryPage({ active }: PageProps) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [search, setSearch] = useState("");
  const [openId, setOpenId] = useState<string | null>(null);
  const [versions, setVersions] = useState<Record<string, Version>>({});
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [drawerId, setDrawerId] = useState<string | null>(null);
  const [fullInstructions, setFullInstructions] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const live = useRef(true);
  const copyTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      window.clearTimeout(copyTimer.current);
    };
  }, []);

  const load = async () => {
    // One request at a time; a trigger during one is not queued.
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      const list = await history_list();
      if (live.current) setEntries(Array.isArray(list) ? list : []);
    } catch (e) {
      if (live.current) setError(error_text(e));
    } finally {
      inFlight.current = false;
    }
  };

  // While shown, the page follows the file: at once, on window focus and when the page becomes visible.
  useEffect(() => {
    if (!active) return;
    void load();
    const onFocus = () => void load();
    const onVisible = () => document.visibilityState === "visible" && void load();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [active]);

  const groups = useMemo(() => group_by_day(entries.filter((e) => matches_history_search(e, search))), [entries, search]);
  const versionOf = (e: HistoryEntry): Version => versions[e.id] ?? "processed";
  const textOf = (e: HistoryEntry) => (versionOf(e) === "original" ? original_text(e) : processed_text(e));

  const copy = async (e: HistoryEntry) => {
    try {
      await navigator.clipboard.writeText(textOf(e));
      if (!live.current) return;
      setCopiedId(e.id);
      window.clearTimeout(copyTimer.current);
      copyTimer.current = window.setTimeout(() => setCopiedId(null), COPY_MARK_MS);
    } catch (err) {
      if (live.current) setError(error_text(err));
    }
  };

  const forget = (ids: (id: string) => boolean) => {
    setOpenId((o) => (o !== null && ids(o) ? null : o));
    setDrawerId((d) => (d !== null && ids(d) ? null : d));
  };

  const remove = async (id: string) => {
    setBusy(true);
    try {
      await history_delete(id);
      if (!live.current) return;
      setEntries((list) => list.filter((e) => e.id !== id));
      forget((x) => x === id);
      setConfirmDelete(null);
    } catch (e) {
      if (live.current) setError(error_text(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const clearAll = async () => {
    setBusy(true);
    try {
      await history_clear();
      if (!live.current) return;
      setEntries([]);
      forget(() => true);
      setConfirmClear(false);
    } catch (e) {
      if (live.current) setError(error_text(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const drawer = drawerId !== null ? entries.find((e) => e.id === drawerId) : undefined;
  const trimmed = search.trim();

  return (
    <div className="history">
      <div className="history-toolbar">
        <label className="history-search">
          <Icon d={LENS} />
          <input type="search" placeholder="Search history" aria-label="Search history" value={search} onChange={(e) => setSearch(e.target.value)} />
        </label>
        <div className="history-header-actions">
          <Button onClick={() => void load()}>Refresh</Button>
          <Button variant="danger" disabled={entries.length === 0} onClick={() => setConfirmClear(true)}>
            Clear all
          </Button>
        </div>
      </div>
      {error && <p className="modes-status">{error}</p>}
      {entries.length === 0 ? (
        <p className="modes-empty">No recordings yet. Dictate something to see it here.</p>
      ) : groups.length === 0 ? (
        <p className="modes-empty">No matches for “{trimmed}”.</p>
      ) : (
        <div className="history-groups">
          {groups.map((g) => (
            <section key={g.label} className="history-group">
              <h3 className="history-group-title">{g.label}</h3>
              <div className="history-list">
                {g.entries.map((e) => {
                  const noVoice = is_no_voice(e);
                  const open = !noVoice && openId === e.id;
                  return (
                    <div key={e.id} className={cx("history-card", noVoice && "history-card--novoice", open && "is-open")}>
                      {open ? (
                        <div className="history-card-body">
                          <button type="button" className="history-card-text" onClick={() => setOpenId(null)}>
                            {textOf(e) || "—"}
                          </button>
                          <div className="history-card-footer">
                            <div className="history-seg" role="tablist" aria-label="Text version">
                              {(["processed", "original"] as const).map((v) => (
                                <button
                                  key={v}
                                  type="button"
                                  role="tab"
                                  aria-selected={versionOf(e) === v}
                                  className={cx(versionOf(e) === v && "is-active")}
                                  onClick={() => setVersions((m) => ({ ...m, [e.id]: v }))}
                                >
                                  {v === "processed" ? "AI Processed" : "Original"}
                                </button>
                              ))}
                            </div>
                            <div className="history-actions">
                              <button type="button" className="history-icon-btn" title={copiedId === e.id ? "Copied" : "Copy"} aria-label="Copy" onClick={() => void copy(e)}>
                                <Icon d={COPY} />
                              </button>
                              <button
                                type="button"
                                className="history-icon-btn"
                                title="Info"
                                aria-label="Info"
                                onClick={() => {
                                  setDrawerId(e.id);
                                  setFullInstructions(false);
                                }}
                              >
                                <Icon d={INFO} />
                              </button>
                              <button
                                type="button"
                                className="history-icon-btn history-icon-btn--danger"
                                title="Delete"
                                aria-label="Delete"
                                onClick={() => setConfirmDelete(e.id)}
                              >
                                <Icon d={BIN} />
                              </button>
                            </div>
                          </div>
                        </div>
                      ) : (
                        <button
                          type="button"
                          className="history-card-collapsed"
                          disabled={noVoice}
                          onClick={() => {
                            setOpenId(e.id);
                            setVersions((m) => (m[e.id] ? m : { ...m, [e.id]: "processed" }));
                          }}
                        >
                          {noVoice ? (
                            NO_VOICE_TEXT
                          ) : (
                            <>
                              {is_typed(e) && <span className="history-kind-badge">Typed</span>}
                              <span className="history-card-collapsed-text">{processed_text(e)}</span>
                            </>
                          )}
                        </button>
                      )}
                    </div>
                  );
                })}
              </div>
            </section>
          ))}
        </div>
      )}
      {drawer && (
        <>
          <button type="button" className="history-drawer-backdrop" aria-label="Close info" onClick={() => setDrawerId(null)} />
          <aside className="history-drawer" aria-label="Recording details">
            <div className="history-drawer-header">
              <button type="button" className="history-drawer-back" aria-label="Close" onClick={() => setDrawerId(null)}>
                ‹
              </button>
              <div>
                <div className="history-drawer-title">{entry_date_time(drawer.timestamp_ms)}</div>
                <div className="history-drawer-sub">{drawer.profile_name}</div>
              </div>
            </div>
            <div className="history-drawer-body">
              <div className="history-meta-card">
                <MetaRow dot="lang" label="Source" value={is_typed(drawer) ? "Typed" : "Speech"} />
                {!is_typed(drawer) && <MetaRow dot="lang" label="Input language" value={language_label(drawer.language)} />}
                {!is_typed(drawer) && <MetaRow dot="tone" label="Tone" value={tone_label(drawer.tone)} />}
              </div>
              {!is_typed(drawer) && <Instructions text={(drawer.prompt_template ?? "").trim()} full={fullInstructions} onToggle={() => setFullInstructions((f) => !f)} />}
            </div>
          </aside>
        </>
      )}
      {confirmDelete !== null && (
        <ConfirmDialog
          role="dialog"
          title="Delete recording"
          body="Are you sure you want to delete this recording? This action cannot be undone."
          confirmLabel="Delete"
          busy={busy}
          escapeCloses={false}
          onCancel={() => setConfirmDelete(null)}
          onConfirm={() => void remove(confirmDelete)}
        />
      )}
      {confirmClear && (
        <ConfirmDialog
          role="dialog"
          title="Clear all history"
          body="Delete all recordings from History? This action cannot be undone."
          confirmLabel="Clear all"
          busy={busy}
          escapeCloses={false}
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => void clearAll()}
        />
      )}
    </div>
  );
}

function MetaRow({ dot, label, value }: { dot: "lang" | "tone"; label: string; value: string }) {
  return (
    <div className="history-meta-row">
      <span className={`history-dot history-dot--${dot}`} aria-hidden="true" />
      <span className="history-meta-label">{label}</span>
      <span className="history-meta-value">{value}</span>
    </div>
  );
}

function Instructions({ text, full, onToggle }: { text: string; full: boolean; onToggle: () => void }) {
  const preview = instructions_preview(text);
  return (
    <div className="history-instructions">
      <h4>Instructions</h4>
      <p>{text === "" ? "(No AI instructions)" : full ? text : preview.text}</p>
      {preview.cut && (
        <button type="button" className="history-show-more" onClick={onToggle}>
          {full ? "Show less" : "Show more"}
        </button>
      )}
    </div>
  );
}
