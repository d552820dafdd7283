import { closeWindow, hideWindow } from "../ipc";
import {
  update_dialog_close,
  update_install,
  update_relaunch,
  update_remind_later,
  update_skip_version,
} from "../commands";

/** The update dialog's content as the updater sends it (the fields this view reads). */
export interface UpdateDialogState {
  phase: string;
  title: string;
  detail: string;
  version: string;
  notes: string;
  progress: number;
  autoInstall: boolean;
  showOk: boolean;
}

export const UPDATE_BUSY_PHASES: readonly string[] = ["checking", "downloading", "extracting"];

export type UpdateAction = "skip" | "remind" | "install" | "later" | "relaunch" | "ok";

type ActionCommand = (() => Promise<unknown>) | null;

export const UPDATE_ACTION_COMMANDS: Readonly<Record<UpdateAction, { label: string; command: ActionCommand }>> = {
  skip: { label: "Skip This Version", command: update_skip_version },
  remind: { label: "Remind Me Later", command: update_remind_later },
  install: { label: "Install Update", command: update_install },
  // The update is installed already: closing keeps it for the next start.
  later: { label: "Later", command: null },
  relaunch: { label: "Install and Relaunch", command: update_relaunch },
  ok: { label: "OK", command: null },
};

const text = (v: unknown) => (typeof v === "string" ? v : "");

/** Reads a state record; anything that is not an object is no state. */
export function read_update_state(raw: unknown): UpdateDialogState | null {
  if (raw === null || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  return {
    phase: text(r.phase),
    title: text(r.title),
    detail: text(r.detail),
    version: text(r.version),
    notes: text(r.notes),
    progress: typeof r.progress === "number" && Number.isFinite(r.progress) ? Math.trunc(r.progress) : -1,
    autoInstall: r.autoInstall === true,
    showOk: r.showOk === true,
  };
}

/** Tells the updater the dialog is done, then closes the window (or hides it when closing fails). */
export async function close_update_dialog_view(): Promise<void> {
  try {
    await update_dialog_close();
  } catch {
    // the window goes away all the same
  }
  try {
    await closeWindow();
  } catch {
    try {
      await hideWindow();
    } catch {
      // nothing more to do
    }
  }
}

/**
 * Whether Escape closes the dialog in this state: only when the update is installed
 * and waits for a relaunch that may as well happen at the next start. Elsewhere the
 * dialog is closed through its buttons.
 */
export function closes_on_escape(state: UpdateDialogState): boolean {
  return state.phase === "ready";
}

/** Runs a button's action: OK and Later close; a command that fails closes the dialog too. */
export async function run_update_action(action: UpdateAction): Promise<void> {
  const { command } = UPDATE_ACTION_COMMANDS[action];
  if (command === null) return close_update_dialog_view();
  try {
    await command();
  } catch {
    await close_update_dialog_view();
  }
}
