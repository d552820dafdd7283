import { useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";

type Props = {
  title: string;
  body: string;
  confirmLabel: string;
  busy: boolean;
  /** Whether Escape closes it (while not busy). */
  escapeCloses: boolean;
  /** "alertdialog" (the default) asks before a delete; "dialog" for a plain modal question. */
  role?: "alertdialog" | "dialog";
  onCancel: () => void;
  onConfirm: () => void;
};

/** A modal question before something is deleted for good. */
export default function ConfirmDialog({ title, body, confirmLabel, busy, escapeCloses, role = "alertdialog", onCancel, onConfirm }: Props) {
  const titleId = useId();
  const bodyId = useId();
  const cancel = useRef<HTMLButtonElement>(null);
  const latest = useRef({ busy, onCancel, escapeCloses });
  latest.current = { busy, onCancel, escapeCloses };
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !latest.current.escapeCloses) return;
      e.preventDefault();
      if (!latest.current.busy) latest.current.onCancel();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  return createPortal(
    <div className="confirm-dialog-backdrop" onClick={() => !busy && onCancel()}>
      <div
        className="confirm-dialog"
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 id={titleId} className="confirm-dialog-title">
          {title}
        </h2>
        <p id={bodyId} className="confirm-dialog-body">
          {body}
        </p>
        <div className="confirm-dialog-actions">
          <button ref={cancel} type="button" className="confirm-dialog-btn" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="confirm-dialog-btn confirm-dialog-btn--danger" disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
