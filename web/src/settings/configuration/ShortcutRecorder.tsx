import { useEffect, useRef, useState, type MouseEvent } from "react";
import {
  capture_modifier_release,
  capture_shortcut_key,
  default_shortcut,
  SHORTCUT_ERRORS,
  shortcut_keycap_labels,
  type ShortcutKind,
} from "./shortcuts";

type Props = {
  kind: ShortcutKind;
  value: string;
  onChange: (value: string) => void;
  showReset?: boolean;
  /** What the desktop says about this key (one it cannot bind), shown under the row. */
  note?: string | null;
};

/** A click-to-record shortcut field. It shows `value` and reports a new one; it stores nothing. */
export default function ShortcutRecorder({ kind, value, onChange, showReset = true, note = null }: Props) {
  const [listening, setListening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef({ kind, onChange });
  latest.current = { kind, onChange };

  useEffect(() => {
    if (!listening) return;
    const done = (v: string, pressed: boolean) => {
      // The recorded key's release must not reach the focused target button either
      // (a released Space would click it and start recording again).
      const swallow = (e: KeyboardEvent) => {
        e.preventDefault();
        e.stopPropagation();
        window.removeEventListener("keyup", swallow, true);
      };
      if (pressed) window.addEventListener("keyup", swallow, true);
      latest.current.onChange(v);
      setError(null);
      setListening(false);
    };
    // Capture phase on the window: no other part of the page sees the keys while recording.
    const onDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = capture_shortcut_key(latest.current.kind, e);
      if ("value" in r) done(r.value, true);
      else if (r.refused !== "modifier_only") setError(SHORTCUT_ERRORS[latest.current.kind]);
    };
    const onUp = (e: KeyboardEvent) => {
      if (latest.current.kind !== "toggle") return;
      e.preventDefault();
      e.stopPropagation();
      const v = capture_modifier_release(e);
      if (v !== null) done(v, false);
    };
    const onBlur = () => setListening(false);
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [listening]);

  const fallback = default_shortcut(kind);
  const caps = shortcut_keycap_labels(kind, value);
  const own = (fn: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    fn();
  };

  return (
    <div className="shortcut-recorder">
      <div className="shortcut-recorder-row">
        {showReset && !listening && value !== fallback && (
          <button
            type="button"
            className="shortcut-recorder-icon-btn"
            title="Reset to default"
            aria-label="Reset to default"
            onClick={own(() => {
              onChange(fallback);
              setError(null);
              setListening(false);
            })}
          >
            <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
              <path d="M2.5 8a5.5 5.5 0 1 0 1.6-3.9" />
              <path d="M2.5 3.5v3h3" strokeLinejoin="round" />
            </svg>
          </button>
        )}
        <button
          type="button"
          className={listening ? "shortcut-recorder-target is-listening" : "shortcut-recorder-target"}
          title={listening ? "Press any key now. Click × to cancel." : undefined}
          aria-label={listening ? "Press any key now. Click × to cancel." : "Set shortcut"}
          onClick={() => {
            setError(null);
            setListening(true);
          }}
        >
          {listening ? (
            <span className="shortcut-recorder-recording">Recording…</span>
          ) : caps.length > 0 ? (
            <span className="shortcut-keycaps">
              {caps.map((c, i) => (
                <kbd key={i} className="shortcut-keycap">
                  {c}
                </kbd>
              ))}
            </span>
          ) : (
            <span className="shortcut-recorder-placeholder">Click to set shortcut</span>
          )}
        </button>
        {listening && (
          <button
            type="button"
            className="shortcut-recorder-icon-btn"
            title="Cancel"
            aria-label="Cancel"
            onClick={own(() => {
              setListening(false);
              setError(null);
            })}
          >
            ×
          </button>
        )}
      </div>
      {error && <div className="shortcut-recorder-error">{error}</div>}
      {!error && note && <div className="shortcut-recorder-error shortcut-recorder-note">{note}</div>}
    </div>
  );
}
