import iconUrl from "../../../icons/128x128@2x.png";
import { keepMouse } from "../ipc";
import ReleaseNotes from "./ReleaseNotes";
import { UPDATE_ACTION_COMMANDS, UPDATE_BUSY_PHASES, type UpdateAction, type UpdateDialogState } from "./updateState";

type Props = {
  state: UpdateDialogState;
  onAction: (action: UpdateAction) => void;
  onAutoInstall: (enabled: boolean) => void;
};

function actionsFor(state: UpdateDialogState): UpdateAction[] {
  const actions: UpdateAction[] = [];
  if (state.phase === "available") actions.push("skip", "remind", "install");
  if (state.phase === "ready") actions.push("later", "relaunch");
  if (state.showOk) actions.push("ok");
  return actions;
}

const PRIMARY: readonly UpdateAction[] = ["install", "relaunch"];

/** The dialog's body for one state: head, progress, notes and the actions that fit the phase. */
export default function UpdatePrompt({ state, onAction, onAutoInstall }: Props) {
  const prompt = state.phase === "available";
  const withProgress = UPDATE_BUSY_PHASES.includes(state.phase) || state.phase === "ready";
  const determinate = state.progress >= 0;
  const percent = Math.min(100, Math.max(0, state.progress));
  const iconSize = prompt ? 56 : 48;
  const actions = actionsFor(state);
  return (
    <>
      <div className="upd-head">
        <img className="upd-icon" src={iconUrl} alt="" draggable={false} width={iconSize} height={iconSize} />
        <div className="upd-head-text">
          <h1 id="upd-title" className="upd-title">
            {state.title}
          </h1>
          <p className="upd-detail">{state.detail}</p>
        </div>
      </div>
      {withProgress && (
        <div
          className={determinate ? "upd-progress" : "upd-progress upd-progress--indeterminate"}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={determinate ? percent : undefined}
          aria-labelledby="upd-title"
        >
          <div className="upd-progress-bar" style={determinate ? { width: `${percent}%` } : undefined} />
        </div>
      )}
      {prompt && (
        <>
          <h2 className="upd-notes-heading">Release Notes:</h2>
          <ReleaseNotes notes={state.notes} version={state.version} />
          <label className="upd-auto" {...keepMouse}>
            <input type="checkbox" checked={state.autoInstall} onChange={(e) => onAutoInstall(e.target.checked)} />
            Automatically download and install updates in the future
          </label>
        </>
      )}
      {actions.length > 0 && (
        <div className="upd-actions">
          {actions.map((a) => (
            <button
              key={a}
              type="button"
              className={PRIMARY.includes(a) ? "upd-btn upd-btn--primary" : "upd-btn"}
              onClick={() => onAction(a)}
            >
              {UPDATE_ACTION_COMMANDS[a].label}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
