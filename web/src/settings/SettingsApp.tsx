import "./settings.css";
import { dragRegion } from "../ipc";

/** The settings window: for now only its title-bar drag strip. */
export default function SettingsApp() {
  return (
    <div className="settings-app">
      <div className="settings-titlebar" {...dragRegion} />
    </div>
  );
}
