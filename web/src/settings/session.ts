import { useCallback, useEffect, useRef, useState } from "react";
import { auth_get_session, auth_try_restore, cloud_mode_enabled, type SessionInfo } from "../commands";
import { useEvent } from "../ipc";
import { EVENT_SESSION_RESTORED, EVENT_SESSION_REVOKED, EVENT_SETTINGS_SHOW_NOTICE } from "../names";

export interface SessionState {
  cloudMode: boolean;
  loggedIn: boolean;
  email: string | null;
  userId: string | null;
  loading: boolean;
}

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

/**
 * The window's knowledge of who is signed in. The core's session commands are the
 * only store: the page asks again whenever something may have changed it.
 */
export function useSessionTracker() {
  const [state, setState] = useState<SessionState>({
    cloudMode: false,
    loggedIn: true,
    email: null,
    userId: null,
    loading: true,
  });
  // Checks may overlap (a revocation during a sign-in); the latest one started wins.
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    const apply = (patch: Partial<SessionState>) => {
      if (mine === generation.current) setState((s) => ({ ...s, ...patch, loading: false }));
    };
    let cloudMode: boolean;
    try {
      cloudMode = (await cloud_mode_enabled()) === true;
    } catch {
      apply({});
      return;
    }
    if (!cloudMode) {
      apply({ cloudMode, loggedIn: true, email: null, userId: null });
      return;
    }
    let session: SessionInfo;
    try {
      session = await auth_try_restore();
    } catch {
      try {
        session = await auth_get_session();
      } catch {
        apply({ cloudMode });
        return;
      }
    }
    apply({ cloudMode, loggedIn: session?.logged_in === true, email: text(session?.email), userId: text(session?.user_id) });
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useEvent(EVENT_SESSION_REVOKED, () => {
    // The core has already signed out: show it at once, then ask what is left.
    setState((s) => ({ ...s, loggedIn: false, email: null, userId: null }));
    void refresh();
  });

  // A session the start could not read yet (a locked keyring) is back.
  useEvent(EVENT_SESSION_RESTORED, () => void refresh());

  const needsLogin = state.cloudMode && !state.loggedIn;
  const session: SessionInfo = {
    logged_in: state.loggedIn,
    email: state.email,
    user_id: state.userId,
    cloud_mode: state.cloudMode,
  };
  return { ...state, needsLogin, session, refresh };
}

export type SettingsNotice = { kind: "auth"; message: string };

/** The latest notice the core sent with the window; it only lasts while the sign-in gate shows. */
export function useSettingsNotice(keep: boolean) {
  const [notice, setNotice] = useState<SettingsNotice | null>(null);
  useEvent<{ kind?: unknown; message?: unknown }>(EVENT_SETTINGS_SHOW_NOTICE, (p) => {
    const message = typeof p?.message === "string" ? p.message : "";
    if (message.trim() !== "") setNotice({ kind: "auth", message });
  });
  useEffect(() => {
    if (!keep && notice?.kind === "auth") setNotice(null);
  }, [keep, notice]);
  const clearNotice = useCallback(() => setNotice(null), []);
  return { notice, clearNotice };
}
