import { useEffect, useRef, useState } from "react";
import { dragRegion, useEvent } from "../ipc";
import { update_dialog_state, update_set_auto_install } from "../commands";
import { EVENT_UPDATE_DIALOG_STATE } from "../names";
import UpdatePrompt from "./UpdatePrompt";
import {
  close_update_dialog_view,
  closes_on_escape,
  read_update_state,
  run_update_action,
  type UpdateDialogState,
} from "./updateState";
import "./update.css";

/**
 * The update dialog. It draws the updater's latest state and passes the user's
 * choices back; it decides nothing about updates itself.
 */
export default function UpdateDialog() {
  const [state, setState] = useState<UpdateDialogState | null>(null);
  const arrived = useRef(false);

  useEffect(() => {
    let live = true;
    // The stored state only counts when no newer event has arrived before it.
    update_dialog_state().then(
      (raw) => {
        const s = read_update_state(raw);
        if (!live || s === null || arrived.current) return;
        arrived.current = true;
        setState(s);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent(EVENT_UPDATE_DIALOG_STATE, (raw) => {
    const s = read_update_state(raw);
    if (s === null) return;
    arrived.current = true;
    setState(s);
  });

  useEffect(() => {
    if (state === null || !closes_on_escape(state)) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void close_update_dialog_view();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [state]);

  if (state === null) return null;
  const prompt = state.phase === "available";
  const className = `upd ${prompt ? "upd--prompt" : "upd--compact"} upd--${state.phase}`;
  const setAutoInstall = (enabled: boolean) => {
    // The box follows the click at once; a newer state from the updater wins.
    setState((s) => (s ? { ...s, autoInstall: enabled } : s));
    update_set_auto_install(enabled).catch(() => {});
  };
  return (
    <div className={className} role="dialog" aria-modal="true" aria-labelledby="upd-title" {...dragRegion}>
      <UpdatePrompt state={state} onAction={(a) => void run_update_action(a)} onAutoInstall={setAutoInstall} />
    </div>
  );
}
