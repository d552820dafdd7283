// The account screens' reading of names and errors: pure functions, so that the
// rules can be checked without a browser.

/** The text of an error value as the user could read it. */
export function error_text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) {
    const parts = [e.name, e.message].filter((p) => typeof p === "string" && p !== "");
    return parts.length > 0 ? parts.join(" ") : String(e);
  }
  if (e !== null && typeof e === "object") {
    const m = (e as { message?: unknown }).message;
    if (typeof m === "string" && m.trim() !== "") return m;
  }
  return String(e);
}

export function is_email_not_confirmed(e: unknown): boolean {
  if (e !== null && typeof e === "object" && (e as { code?: unknown }).code === "email_not_confirmed") return true;
  return error_text(e).toLowerCase().includes("email not confirmed");
}

export const SUPPORT_EMAIL: string = import.meta.env.VOXKITE_SUPPORT_EMAIL;
export const AUTH_SENDER_EMAIL: string = import.meta.env.VOXKITE_AUTH_SENDER_EMAIL;

const UNREACHABLE = "The sign-in service isn't responding. This is usually temporary — try again in a moment.";

const AUTH_ERROR_MESSAGES: readonly [readonly string[], string][] = [
  [["invalid login credentials", "invalid credentials"], "Incorrect email or password."],
  [["email not confirmed"], "Confirm your email before signing in. Check your inbox for the link."],
  [["user already registered", "already been registered"], "An account with this email already exists. Sign in instead."],
  [
    ["token has expired or is invalid", "otp_expired"],
    "That code didn't work — it may have expired or already been used. Send a new one below.",
  ],
  [["rate limit", "too many", "for security purposes"], "We just sent an email to this address. Wait a minute, then try again."],
  [
    ["error sending confirmation email", "error sending email"],
    `We couldn't send the confirmation email. Try again in a minute, or contact ${SUPPORT_EMAIL}.`,
  ],
  [
    [
      "timed out",
      "timeouterror",
      "aborted",
      "supabase may be unreachable",
      "can't reach the sign-in service",
      "authretryablefetcherror",
      "failed to fetch",
      "load failed",
      "networkerror",
      "network request failed",
    ],
    UNREACHABLE,
  ],
];

/** The sentence the account screens show for a failed sign-in operation. */
export function map_auth_error(e: unknown): string {
  const text = error_text(e);
  const lower = text.toLowerCase();
  for (const [patterns, message] of AUTH_ERROR_MESSAGES) {
    if (patterns.some((p) => lower.includes(p))) return message;
  }
  // The error classes' names are no news to a user; the core's sentences pass as they are.
  let rest = text;
  for (const prefix of ["Error", "AuthApiError", "AuthRetryableFetchError"]) {
    rest = rest.replace(new RegExp(`^${prefix}(?::\\s*|\\s+)`, "i"), "");
  }
  return rest;
}

const SEPARATORS = /[._\-+]+/;

function local_part(email: string): string {
  const at = email.indexOf("@");
  return at < 0 ? email : email.slice(0, at);
}

/** Two letters for an avatar square. */
export function account_initials(email: string | null | undefined): string {
  if (!email) return "?";
  const part = local_part(email);
  const pieces = part.split(SEPARATORS).filter((p) => p !== "");
  const letters = pieces.length >= 2 ? [...pieces[0]][0] + [...pieces[1]][0] : [...part].slice(0, 2).join("");
  return letters.toUpperCase() || "?";
}

/** A name to greet the user by, made from the e-mail address. */
export function account_display_name(email: string): string {
  const words = local_part(email).replace(/[._\-+]+/g, " ").trim();
  if (words === "") return email;
  return words
    .split(/\s+/)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

export const DEEP_LINK_CODE_MIN = 16;

/** The hand-off code a "voxkite:" link carries, or null for any other link. */
export function parse_deep_link_code(url: unknown): string | null {
  if (typeof url !== "string") return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "voxkite:") return null;
  const code = parsed.searchParams.get("code")?.trim() ?? "";
  return code.length >= DEEP_LINK_CODE_MIN ? code : null;
}
