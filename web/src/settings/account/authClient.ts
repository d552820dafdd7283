// The auth service's own client, for what the core does not do for the page:
// creating accounts, confirmation e-mails, password-reset codes and the password
// change. A client is built for one operation and keeps nothing: the core's
// session commands are the only store of a session.
import { AuthClient, type GoTrueClient } from "@supabase/auth-js";
import type { AuthConfig } from "../../commands";

export const AUTH_FETCH_TIMEOUT_MS = 15_000;

/**
 * fetch, aborted after `AUTH_FETCH_TIMEOUT_MS`; a request that ran out of time fails
 * with "Request timed out." (the account screens read that as an unreachable service).
 */
export function fetch_with_timeout(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const controller = new AbortController();
  const outer = init.signal;
  if (outer) {
    if (outer.aborted) controller.abort(outer.reason);
    else outer.addEventListener("abort", () => controller.abort(outer.reason), { once: true });
  }
  let timedOut = false;
  // Left armed after the answer's head arrives, so that a stalled body is cut off too.
  window.setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, AUTH_FETCH_TIMEOUT_MS);
  return fetch(input, { ...init, signal: controller.signal }).catch((e) => {
    throw timedOut ? new Error("Request timed out.") : e;
  });
}

let clients = 0;

/** A fresh client of the auth service, or null while the build names no service. */
export function make_auth_client(config: AuthConfig | null): GoTrueClient | null {
  const url = config?.supabase_url?.trim() ?? "";
  const key = config?.supabase_anon_key?.trim() ?? "";
  if (url === "" || key === "") return null;
  return new AuthClient({
    url: `${url.replace(/\/+$/, "")}/auth/v1`,
    headers: { apikey: key, Authorization: `Bearer ${key}` },
    // Each operation has a client of its own; a name of its own keeps them apart.
    storageKey: `voxkite-auth-${++clients}`,
    persistSession: false,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    fetch: fetch_with_timeout,
  });
}
