import { useState } from "react";
import { useEvent } from "../ipc";
import { toast_take_pending } from "../commands";
import { EVENT_TOAST_SHOW } from "../names";
import "./ToastWindow.css";

type ToastPayload = { message?: unknown };

/**
 * One short notice. The core shows and hides the window; the view only keeps the
 * latest text, and draws nothing while it is empty.
 */
export default function ToastWindow() {
  const [message, setMessage] = useState("");
  useEvent<ToastPayload>(
    EVENT_TOAST_SHOW,
    (p) => setMessage(typeof p?.message === "string" ? p.message : ""),
    // Once listening, take a toast the core queued before the page could hear it.
    () => {
      toast_take_pending().then(
        (text) => {
          if (typeof text === "string" && text !== "") setMessage(text);
        },
        () => {},
      );
    },
  );
  if (message === "") return null;
  return (
    <div className="toast-pill" role="status" aria-live="polite">
      {message}
    </div>
  );
}
