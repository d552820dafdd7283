import DesktopSupport from "./configuration/DesktopSupport";
import { useEffect, useState } from "react";
import { dev_tools_enabled } from "../commands";
import { dragRegion } from "../ipc";
import AccountPanel from "./account/AccountPanel";
import AppLayout from "./AppLayout";
import { useSessionTracker, useSettingsNotice } from "./session";
import "./settings.css";
import "./controls/controls.css";
import "./account/account.css";

/** The strip along the top edge by which the borderless settings window is moved. */
export function TitlebarDragStrip() {
  return <div className="app-titlebar-drag" {...dragRegion} />;
}

function useDevTools() {
  const [on, setOn] = useState(false);
  useEffect(() => {
    dev_tools_enabled().then(
      (v) => setOn(v === true),
      () => setOn(false),
    );
  }, []);
  return on;
}

/**
 * The settings window: a loading line until the session is known, then the sign-in
 * gate while nobody is signed in, else the navigation and its pages.
 */
export default function SettingsApp() {
  const devTools = useDevTools();
  const s = useSessionTracker();
  const { notice, clearNotice } = useSettingsNotice(s.loading || s.needsLogin);

  if (s.loading) {
    return (
      <div className="app app--loading">
        <p className="modes-empty">Loading…</p>
      </div>
    );
  }
  if (s.needsLogin) {
    return (
      <div className="app app--login">
        <div className="app-content app-content--full">
          <AccountPanel
            asLoginGate
            externalNotice={notice?.kind === "auth" ? notice.message : null}
            onSessionChange={() => {
              clearNotice();
              void s.refresh();
            }}
            onExternalNoticeDismiss={clearNotice}
          />
          {/* Before signing in too: what this desktop does not give decides whether dictation can work here. */}
          <div className="login-desktop-support">
            <DesktopSupport />
          </div>
        </div>
      </div>
    );
  }
  // A new account starts a fresh layout: nothing of one account's pages shows for the next.
  return (
    <AppLayout
      key={s.userId ?? s.email ?? "local"}
      cloudMode={s.cloudMode}
      session={s.session}
      devTools={devTools}
      onSessionChange={() => void s.refresh()}
      onNoticeDismiss={clearNotice}
    />
  );
}
