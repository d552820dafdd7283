import { useEffect, useRef, useState } from "react";
import { useEvent } from "../ipc";
import { preview_cancel, preview_get_state, preview_retry } from "../commands";
import { EVENT_PREVIEW_STATE } from "../names";
import "./Preview.css";

export const PREVIEW_WAVE_BARS = 5;

const DEFAULT_ERROR = "Something went wrong on our side. Try again.";
const DEFAULT_NOTICE = "Hold a little longer, then try again.";

type PreviewView = { phase: string; error: string; actions: string };

const IDLE: PreviewView = { phase: "idle", error: "", actions: "retry_cancel" };

// The fields of the preview state this view reads; null and missing fields take
// their defaults.
function readState(raw: unknown): PreviewView {
  if (raw === null || typeof raw !== "object") return IDLE;
  const r = raw as Record<string, unknown>;
  return {
    phase: typeof r.state === "string" ? r.state : "idle",
    error: typeof r.error === "string" ? r.error : "",
    actions: typeof r.error_actions === "string" ? r.error_actions : "retry_cancel",
  };
}

const isBusy = (phase: string) => phase === "transcribing" || phase === "polishing";

const retry = () => void preview_retry().catch(() => {});
const cancel = () => void preview_cancel().catch(() => {});

/** "Processing…" while a recording becomes text, and the error with its actions when that fails. */
export default function Preview() {
  const [view, setView] = useState<PreviewView>(IDLE);
  const primary = useRef<HTMLButtonElement>(null);

  // The answer and every event are applied alike; whichever arrives last wins.
  useEffect(() => {
    let live = true;
    preview_get_state().then(
      (s) => {
        if (live) setView(readState(s));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent(EVENT_PREVIEW_STATE, (p) => setView(readState(p)));

  const { phase, error, actions } = view;
  const inError = phase === "error";

  // Keys act on the error at once: focus the button that Enter stands for.
  useEffect(() => {
    if (inError && actions !== "auto") primary.current?.focus();
  }, [inError, actions]);

  useEffect(() => {
    if (!inError) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === "Enter") {
        e.preventDefault();
        if (actions === "ok" || actions === "auto") cancel();
        else retry();
      } else if (e.key === "Escape") {
        e.preventDefault();
        cancel();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [inError, actions]);

  if (isBusy(phase)) {
    return (
      <div className="preview-panel preview-panel--compact" role="status" aria-live="polite">
        <div className="preview-status">
          <div className="processing-wave" aria-hidden="true">
            {Array.from({ length: PREVIEW_WAVE_BARS }, (_, n) => (
              <span key={n} className="processing-bar" style={{ animationDelay: `${n * 0.12}s` }} />
            ))}
          </div>
          <span>Processing…</span>
        </div>
      </div>
    );
  }
  if (!inError) return null;
  if (actions === "auto") {
    return (
      <div className="preview-panel preview-panel--compact preview-panel--toast-chip" role="status" aria-live="polite">
        <p className="preview-status preview-notice">{error || DEFAULT_NOTICE}</p>
      </div>
    );
  }
  return (
    <div className="preview-panel preview-panel--error-chip" role="alert" aria-live="assertive">
      <p className="preview-error">{error || DEFAULT_ERROR}</p>
      <div className="preview-actions">
        {actions === "ok" ? (
          <button ref={primary} type="button" className="preview-btn preview-btn--primary" onClick={cancel}>
            OK
          </button>
        ) : (
          <>
            <button ref={primary} type="button" className="preview-btn preview-btn--primary" onClick={retry}>
              Retry
            </button>
            <button type="button" className="preview-btn" onClick={cancel}>
              Cancel
            </button>
          </>
        )}
      </div>
    </div>
  );
}
