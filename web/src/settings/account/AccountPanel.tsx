import { useEffect, useId, useMemo, useRef, useState, type FormEvent, type InputHTMLAttributes, type ReactNode } from "react";
import BrandLogo from "../../brand/BrandLogo";
import {
  auth_cancel_google_loopback,
  auth_exchange_handoff,
  auth_get_config,
  auth_get_session,
  auth_logout,
  auth_set_session,
  auth_sign_in_password,
  auth_start_google_loopback,
  auth_wait_google_loopback,
  type AuthConfig,
  type SessionInfo,
} from "../../commands";
import { listen, onOpenUrl, openUrl } from "../../ipc";
import { EVENT_AUTH_URL } from "../../names";
import Button from "../controls/Button";
import NoticeBanner, { type Notice } from "../controls/NoticeBanner";
import { make_auth_client } from "./authClient";
import {
  account_initials,
  AUTH_SENDER_EMAIL,
  error_text,
  is_email_not_confirmed,
  map_auth_error,
  parse_deep_link_code,
} from "./authText";
import GoogleMark from "./GoogleMark";

export const RESET_CODE_LENGTH = 6;
export const MIN_PASSWORD_LENGTH = 8;
export const GATE_WAIT_MS = 10_000;

export const LEGAL_LINKS = [
  { label: "Privacy Policy", path: "/privacy" },
  { label: "Terms of Service", path: "/terms" },
  { label: "Refund Policy", path: "/refunds" },
] as const;

const BUILT_IN_SITE: string = import.meta.env.VOXKITE_SITE_URL;

type Mode = "signin" | "signup" | "confirm" | "forgot" | "reset";

type Props = {
  asLoginGate?: boolean;
  initialSession?: SessionInfo | null;
  externalNotice?: string | null;
  onSessionChange?: () => void;
  onExternalNoticeDismiss?: () => void;
};

// Hand-off codes this page has exchanged, and those it is exchanging now. A link that
// reaches a second launch arrives twice (through the URL-scheme event and the core's
// own event), and a code is good for one exchange only: the second would fail after
// the first succeeded and show a needless error. A code whose exchange failed (the
// service could not be reached, say) is forgotten, so the same link tried again is
// exchanged again instead of being ignored without a word.
const exchangedCodes = new Set<string>();
const exchangingCodes = new Set<string>();

/** Exchanges a code unless it was exchanged already or is being exchanged; null when skipped. */
async function exchange_once(code: string): Promise<SessionInfo | null> {
  const key = code.trim();
  if (exchangedCodes.has(key) || exchangingCodes.has(key)) return null;
  exchangingCodes.add(key);
  try {
    const session = await auth_exchange_handoff(code);
    exchangedCodes.add(key);
    return session;
  } finally {
    exchangingCodes.delete(key);
  }
}

/** Two animation frames: the busy state is on screen before a blocking call starts. */
const next_paint = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));

function site_base(config: AuthConfig | null): string {
  const site = config?.site_url ? config.site_url.replace(/\/$/, "") : "";
  return site !== "" ? site : BUILT_IN_SITE.replace(/\/$/, "");
}

/** Sign-in, account creation, e-mail confirmation, password reset and the signed-in view. */
export default function AccountPanel({
  asLoginGate = false,
  initialSession = null,
  externalNotice = null,
  onSessionChange,
  onExternalNoticeDismiss,
}: Props) {
  const [config, setConfig] = useState<AuthConfig | null>(null);
  const [loaded, setLoaded] = useState(initialSession !== null);
  const [session, setSession] = useState<SessionInfo | null>(initialSession);
  const [mode, setMode] = useState<Mode>("signin");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirmPassword, setConfirmPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState(false);
  const [googleBusy, setGoogleBusy] = useState(false);
  const [gateWaiting, setGateWaiting] = useState(false);
  const [confirmEmail, setConfirmEmail] = useState("");
  const [resetEmail, setResetEmail] = useState("");
  const [resetCode, setResetCode] = useState("");
  const live = useRef(true);

  // The latest props and state for the listeners and flows that outlive a render.
  const latest = useRef({ asLoginGate, onSessionChange, onExternalNoticeDismiss, externalNotice, config });
  latest.current = { asLoginGate, onSessionChange, onExternalNoticeDismiss, externalNotice, config };

  const site = site_base(config);
  const disabled = busy || gateWaiting;

  const showError = (message: string) => {
    if (live.current) setNotice({ kind: "error", message });
  };
  const showSuccess = (message: string) => {
    if (live.current) setNotice({ kind: "success", message });
  };
  const clearNotice = () => setNotice(null);

  useEffect(() => {
    live.current = true;
    Promise.all([auth_get_config(), auth_get_session()]).then(
      ([c, s]) => {
        if (!live.current) return;
        setConfig(c && typeof c === "object" ? c : null);
        setSession(s && typeof s === "object" ? s : null);
        setLoaded(true);
      },
      (e) => {
        if (!live.current) return;
        setNotice({ kind: "error", message: error_text(e) });
        setLoaded(true);
      },
    );
    return () => {
      live.current = false;
    };
  }, []);

  // Signed in from the gate: the window replaces the gate once it has re-checked
  // the session. If that does not happen, say so and give the controls back.
  useEffect(() => {
    if (!gateWaiting) return;
    const timer = window.setTimeout(() => {
      setGateWaiting(false);
      setGoogleBusy(false);
      setNotice({ kind: "error", message: "Signed in, but Settings didn't finish loading. Close and reopen it." });
    }, GATE_WAIT_MS);
    return () => window.clearTimeout(timer);
  }, [gateWaiting]);

  const afterSignIn = (s: SessionInfo, message: string) => {
    if (!live.current) return;
    const { asLoginGate, onExternalNoticeDismiss, onSessionChange } = latest.current;
    if (asLoginGate) setGateWaiting(true);
    setSession(s);
    onExternalNoticeDismiss?.();
    onSessionChange?.();
    if (!asLoginGate) setNotice({ kind: "success", message });
  };

  const storeSession = async (accessToken: string, refreshToken: string, message: string) => {
    afterSignIn(await auth_set_session(accessToken, refreshToken), message);
  };

  const failSignIn = (e: unknown) => {
    showError(map_auth_error(e));
    if (!live.current) return;
    setGateWaiting(false);
    setGoogleBusy(false);
  };

  const exchange = async (code: string) => {
    const key = code.trim();
    if (exchangedCodes.has(key) || exchangingCodes.has(key)) return;
    setGoogleBusy(true);
    setBusy(true);
    clearNotice();
    try {
      const s = await exchange_once(code);
      if (s) afterSignIn(s, "Signed in with Google.");
    } catch (e) {
      failSignIn(e);
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const exchangeRef = useRef(exchange);
  exchangeRef.current = exchange;

  useEffect(() => {
    const onUrl = (url: unknown) => {
      const code = parse_deep_link_code(url);
      if (code) void exchangeRef.current(code);
    };
    const scheme = onOpenUrl((urls) => urls.forEach(onUrl));
    const core = listen<unknown>(EVENT_AUTH_URL, onUrl);
    scheme.ready.then((ok) => ok || console.error("[voxkite] deep-link listen failed"));
    core.ready.then((ok) => ok || console.error("[voxkite] auth-url listen failed"));
    return () => {
      scheme.stop();
      core.stop();
    };
  }, []);

  const run = async (body: () => Promise<void>) => {
    setBusy(true);
    clearNotice();
    try {
      await body();
    } catch (e) {
      showError(map_auth_error(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const signInWithPassword = async () => {
    setBusy(true);
    clearNotice();
    await next_paint();
    try {
      afterSignIn(await auth_sign_in_password(email, password), "Signed in.");
    } catch (e) {
      if (is_email_not_confirmed(e)) {
        setConfirmEmail(email);
        setMode("confirm");
        showError("Confirm your email address before signing in. Open the link we sent you, or send a new one below.");
      } else {
        showError(map_auth_error(e));
      }
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const signInWithGoogle = async () => {
    setGoogleBusy(true);
    setBusy(true);
    setNotice({ kind: "success", message: "Finish Google sign-in in your browser, then return here." });
    try {
      const { port } = await auth_start_google_loopback();
      try {
        await openUrl(`${site}/account/desktop-auth?loopback=${port}`);
      } catch (e) {
        await auth_cancel_google_loopback().catch(() => {});
        throw e;
      }
      const code = await auth_wait_google_loopback();
      // The same code may come as a link as well: one exchange serves both.
      const s = await exchange_once(String(code));
      if (s) afterSignIn(s, "Signed in with Google.");
    } catch (e) {
      failSignIn(e);
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const notConfigured = () => showError("Sign-in is not configured in this build.");

  const createAccount = async () => {
    if (password !== confirmPassword) return showError("Passwords do not match.");
    if (password.length < MIN_PASSWORD_LENGTH) return showError("Use at least 8 characters for your password.");
    const client = make_auth_client(config);
    if (!client) return notConfigured();
    await run(async () => {
      const { data, error } = await client.signUp({ email, password, options: { emailRedirectTo: `${site}/auth/confirm` } });
      if (error) throw error;
      const identities = data.user?.identities;
      if (data.user && Array.isArray(identities) && identities.length === 0) {
        setMode("signin");
        showError(
          "That email already has an account, so we haven't created a second one. Sign in below — or if you never confirmed it, a fresh confirmation link is on its way.",
        );
      } else if (data.session) {
        await storeSession(data.session.access_token, data.session.refresh_token, "Account created — you're signed in.");
      } else {
        setConfirmEmail(email);
        setMode("confirm");
        clearNotice();
      }
    });
  };

  const resendConfirmation = async () => {
    const address = confirmEmail || email;
    const client = make_auth_client(config);
    if (address === "" || !client) return;
    await run(async () => {
      const { error } = await client.resend({ type: "signup", email: address, options: { emailRedirectTo: `${site}/auth/confirm` } });
      if (error) throw error;
      showSuccess("Confirmation email resent.");
    });
  };

  const sendResetCode = async () => {
    const client = make_auth_client(config);
    if (!client) return notConfigured();
    await run(async () => {
      const { error } = await client.resetPasswordForEmail(email, { redirectTo: `${site}/reset-password` });
      if (error) throw error;
      setResetEmail(email);
      setResetCode("");
      setPassword("");
      setConfirmPassword("");
      setMode("reset");
      showSuccess(
        `If that email is registered, a reset code is on its way. It usually arrives within a minute from ${AUTH_SENDER_EMAIL} — check your spam folder if you don't see it.`,
      );
    });
  };

  const sendNewCode = async () => {
    const address = resetEmail || email;
    const client = make_auth_client(config);
    if (address === "" || !client) return;
    await run(async () => {
      const { error } = await client.resetPasswordForEmail(address, { redirectTo: `${site}/reset-password` });
      if (error) throw error;
      showSuccess("New code sent.");
    });
  };

  const updatePassword = async () => {
    if (resetCode.trim().length !== RESET_CODE_LENGTH) return showError(`Enter the ${RESET_CODE_LENGTH}-digit code from the email.`);
    if (password !== confirmPassword) return showError("Passwords do not match.");
    if (password.length < MIN_PASSWORD_LENGTH) return showError("Use at least 8 characters for your password.");
    const client = make_auth_client(config);
    if (!client) return notConfigured();
    await run(async () => {
      const verified = await client.verifyOtp({ email: resetEmail || email, token: resetCode.trim(), type: "recovery" });
      if (verified.error) throw verified.error;
      const first = verified.data.session;
      if (!first) throw new Error("No session returned.");
      const updated = await client.updateUser({ password });
      if (updated.error) throw updated.error;
      const current = (await client.getSession()).data.session;
      await storeSession(
        current?.access_token || first.access_token,
        current?.refresh_token || first.refresh_token,
        "Password updated — you're signed in.",
      );
      setResetCode("");
      setPassword("");
      setConfirmPassword("");
      setMode("signin");
    });
  };

  const signOut = async () => {
    setBusy(true);
    clearNotice();
    latest.current.onExternalNoticeDismiss?.();
    try {
      try {
        await auth_logout();
        const client = make_auth_client(config);
        if (client) {
          const { error } = await client.signOut({ scope: "local" });
          if (error) throw error;
        }
      } catch (e) {
        showError(error_text(e));
        return;
      }
      try {
        const s = await auth_get_session();
        if (live.current) setSession(s);
      } catch (e) {
        showError(map_auth_error(e));
      }
      latest.current.onSessionChange?.();
      showSuccess("Signed out.");
      if (live.current) setMode("signin");
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const openSitePage = (path: string) => {
    openUrl(`${site}${path}`).catch((e) => console.error(`[voxkite] could not open ${path}:`, e));
  };

  const go = (to: Mode) => {
    setMode(to);
    clearNotice();
  };

  // The shell's notice keeps one object for as long as its text stays: the banner
  // takes every new object for a new notice and pulls the focus out of the field
  // being typed in.
  const external = useMemo<Notice | null>(
    () => (externalNotice ? { kind: "error", message: externalNotice } : null),
    [externalNotice],
  );
  const shownNotice: Notice | null = notice ?? external;
  const dismissNotice = () => {
    if (notice) setNotice(null);
    else onExternalNoticeDismiss?.();
  };
  const banner = <NoticeBanner notice={shownNotice} onDismiss={dismissNotice} />;

  // ---- which screen shows --------------------------------------------------------
  if (!loaded && !session) return <p className="account-muted account-loading">Loading account…</p>;
  if (loaded && config && config.cloud_mode === false) {
    return (
      <div className="account-panel">
        <h1 className="account-heading">Account</h1>
        <p className="account-muted">Sign-in is not required for this build.</p>
      </div>
    );
  }
  if (session?.logged_in && !asLoginGate) {
    const mail = typeof session.email === "string" && session.email !== "" ? session.email : null;
    return (
      <div className="account-panel account-panel--wide">
        {banner}
        <h1 className="account-heading">Account</h1>
        <div className="account-card">
          <span className="account-avatar" aria-hidden="true">
            {account_initials(mail)}
          </span>
          <span className="account-email">{mail ?? "Signed in"}</span>
        </div>
        <Button variant="danger" className="account-signout" disabled={disabled} busy={disabled} onClick={() => void signOut()}>
          {disabled ? "Signing out…" : "Sign out"}
        </Button>
        <nav className="account-legal" aria-label="Policies">
          {LEGAL_LINKS.map((l) => (
            <Button key={l.path} variant="link" onClick={() => openSitePage(l.path)}>
              {l.label}
            </Button>
          ))}
        </nav>
      </div>
    );
  }
  if (!config) return <p className="account-muted account-loading">Loading account…</p>;
  const cloudMode = config.cloud_mode ?? session?.cloud_mode ?? initialSession?.cloud_mode;
  if (cloudMode === false) return null;

  const primaryBusy = disabled && !googleBusy;
  const googleButton = (
    <Button className="account-google" disabled={disabled} busy={disabled && googleBusy} onClick={() => void signInWithGoogle()}>
      {!(disabled && googleBusy) && <GoogleMark />}
      {disabled && googleBusy ? "Waiting for Google…" : "Continue with Google"}
    </Button>
  );
  const divider = (
    <div className="account-divider" aria-hidden="true">
      <span />
      or
      <span />
    </div>
  );
  const emailField = (
    <Field label="Email">
      {(id) => <input id={id} type="email" autoComplete="email" required value={email} disabled={disabled} onChange={(e) => setEmail(e.target.value)} />}
    </Field>
  );
  const passwordInput = (label: string, value: string, set: (v: string) => void, autoComplete: string, min: boolean, toggle: boolean) => (
    <Field label={label}>
      {(id) => (
      <div className={toggle ? "account-password" : undefined}>
        <input
          id={id}
          type={showPassword ? "text" : "password"}
          autoComplete={autoComplete}
          required
          minLength={min ? MIN_PASSWORD_LENGTH : undefined}
          value={value}
          disabled={disabled}
          onChange={(e) => set(e.target.value)}
        />
        {toggle && (
          <button
            type="button"
            className="account-password-toggle"
            aria-label={showPassword ? "Hide password" : "Show password"}
            disabled={disabled}
            onClick={() => setShowPassword((v) => !v)}
          >
            {showPassword ? "Hide" : "Show"}
          </button>
        )}
      </div>
      )}
    </Field>
  );
  const back = (
    <Button variant="link" disabled={disabled} onClick={() => go("signin")}>
      Back to sign in
    </Button>
  );
  const submit = (action: () => Promise<unknown>) => (e: FormEvent) => {
    e.preventDefault();
    if (!disabled) void action();
  };

  let screen: ReactNode;
  if (mode === "signin") {
    screen = (
      <Card title="Sign in" line="Use your VoxKite account to unlock dictation." banner={banner} onSubmit={submit(signInWithPassword)}>
        {emailField}
        {passwordInput("Password", password, setPassword, "current-password", false, true)}
        <div className="account-forgot">
          <Button variant="link" disabled={disabled} onClick={() => go("forgot")}>
            Forgot password?
          </Button>
        </div>
        <div className="account-buttons">
          <Button type="submit" variant="primary" disabled={disabled} busy={primaryBusy}>
            {primaryBusy ? "Signing in…" : "Sign in"}
          </Button>
          {divider}
          {googleButton}
        </div>
        <p className="account-switch">
          Need an account?{" "}
          <Button variant="link" disabled={disabled} onClick={() => (go("signup"), setConfirmPassword(""))}>
            Create one
          </Button>
        </p>
      </Card>
    );
  } else if (mode === "signup") {
    screen = (
      <Card
        title="Create account"
        line="You'll need to confirm your email before you can sign in and start dictating."
        banner={banner}
        onSubmit={submit(createAccount)}
      >
        {emailField}
        {passwordInput("Password", password, setPassword, "new-password", true, true)}
        {passwordInput("Confirm password", confirmPassword, setConfirmPassword, "new-password", true, false)}
        <p className="account-consent">
          By creating an account you agree to our{" "}
          <Button variant="link" onClick={() => openSitePage("/terms")}>
            Terms of Service
          </Button>{" "}
          and{" "}
          <Button variant="link" onClick={() => openSitePage("/privacy")}>
            Privacy Policy
          </Button>
          .
        </p>
        <div className="account-buttons">
          <Button type="submit" variant="primary" disabled={disabled} busy={primaryBusy}>
            {primaryBusy ? "Creating…" : "Create account"}
          </Button>
          {divider}
          {googleButton}
        </div>
        <p className="account-switch">
          Have an account?{" "}
          <Button variant="link" disabled={disabled} onClick={() => (go("signin"), setConfirmPassword(""))}>
            Sign in
          </Button>
        </p>
      </Card>
    );
  } else if (mode === "confirm") {
    screen = (
      <Card
        title="Check your email"
        line={
          <>
            We’ve sent a confirmation link to <b>{confirmEmail || email}</b>. Open it in your browser — it will tell you the
            account is confirmed — then come back here and sign in. The email usually arrives within a minute and comes from{" "}
            {AUTH_SENDER_EMAIL}; if you don’t see it, check your spam folder.
          </>
        }
        banner={banner}
        onSubmit={submit(resendConfirmation)}
      >
        <div className="account-buttons">
          <Button type="submit" variant="primary" disabled={disabled} busy={primaryBusy}>
            {disabled ? "Sending…" : "Resend confirmation"}
          </Button>
          {back}
        </div>
      </Card>
    );
  } else if (mode === "forgot") {
    screen = (
      <Card
        title="Forgot password"
        line={`We’ll email you a ${RESET_CODE_LENGTH}-digit code. Enter it on the next screen with your new password — you never have to leave the app.`}
        banner={banner}
        onSubmit={submit(sendResetCode)}
      >
        {emailField}
        <div className="account-buttons">
          <Button type="submit" variant="primary" disabled={disabled} busy={primaryBusy}>
            {disabled ? "Sending…" : "Send reset code"}
          </Button>
          <Button
            disabled={disabled}
            onClick={() => {
              setResetEmail(email);
              go("reset");
            }}
          >
            I already have a code
          </Button>
          {back}
        </div>
      </Card>
    );
  } else {
    screen = (
      <Card
        title="Set a new password"
        line={
          <>
            Enter the code we sent to <b>{resetEmail || email}</b> and choose a new password.
          </>
        }
        banner={banner}
        onSubmit={submit(updatePassword)}
      >
        <Field label="Reset code">
          {(id) => (
          <ResetCodeInput
            id={id}
            className="account-reset-code"
            type="text"
            inputMode="numeric"
            autoComplete="one-time-code"
            placeholder="123456"
            maxLength={RESET_CODE_LENGTH}
            value={resetCode}
            disabled={disabled}
            onChange={(e) => setResetCode(e.target.value.replace(/\D/g, "").slice(0, RESET_CODE_LENGTH))}
          />
          )}
        </Field>
        {passwordInput("New password", password, setPassword, "new-password", true, true)}
        {passwordInput("Confirm new password", confirmPassword, setConfirmPassword, "new-password", true, false)}
        <div className="account-buttons">
          <Button type="submit" variant="primary" disabled={disabled} busy={primaryBusy}>
            {disabled ? "Updating…" : "Update password"}
          </Button>
          <Button disabled={disabled} onClick={() => void sendNewCode()}>
            Send a new code
          </Button>
          {back}
        </div>
      </Card>
    );
  }
  return screen;
}

function Card({
  title,
  line,
  banner,
  onSubmit,
  children,
}: {
  title: string;
  line: ReactNode;
  banner: ReactNode;
  onSubmit: (e: FormEvent) => void;
  children: ReactNode;
}) {
  return (
    <form className="account-login-card" onSubmit={onSubmit} noValidate>
      {banner}
      <span className="account-logo">
        <BrandLogo height={48} />
      </span>
      <h1 className="account-heading">{title}</h1>
      <p className="account-muted">{line}</p>
      {children}
    </form>
  );
}

// The label names its input alone (not the show toggle beside it).
function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="account-field">
      <label className="account-field-label" htmlFor={id}>
        {label}
      </label>
      {children(id)}
    </div>
  );
}

/** The reset code's field takes the focus once its screen is up (after the banner has had its say). */
function useFocusOnOpen() {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);
  return ref;
}

function ResetCodeInput(props: InputHTMLAttributes<HTMLInputElement>) {
  const ref = useFocusOnOpen();
  return <input ref={ref} {...props} />;
}
