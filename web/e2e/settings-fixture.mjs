// Answers of the core for the settings window's page tests: a signed-in and a
// signed-out user, with the auth service named at a routed stand-in.
export const AUTH_ORIGIN = "http://auth.test";
export const SITE = "https://site.test";

export const SESSION = { logged_in: true, email: "ada.lovelace@example.com", user_id: "u-1", cloud_mode: true };
export const SIGNED_OUT = { logged_in: false, email: null, user_id: null, cloud_mode: true };
export const CONFIG = { supabase_url: AUTH_ORIGIN, supabase_anon_key: "anon-key", site_url: `${SITE}/`, cloud_mode: true };

const common = {
  dev_tools_enabled: false,
  cloud_mode_enabled: true,
  auth_get_config: CONFIG,
  get_input_device_label: "USB Mic (Default)",
  list_audio_input_devices: [{ id: "USB Mic", name: "USB Mic", is_default: true }],
  get_profiles: { profiles: [], active_profile_id: "" },
  fetch_mode_catalog: [],
  history_list: [],
};

export const signedIn = (extra = {}) => ({
  answers: { ...common, auth_try_restore: SESSION, auth_get_session: SESSION, ...extra },
});

export const signedOut = (extra = {}) => ({
  answers: { ...common, auth_get_session: SIGNED_OUT, ...extra },
  failures: { auth_try_restore: "No saved session." },
});

/** Routes the auth service's endpoints to `handler(path, body, method)` → { status, json }. */
export function authService(handler, seen = []) {
  return (context) =>
    context.route(`${AUTH_ORIGIN}/**`, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const body = req.postData() ? JSON.parse(req.postData()) : null;
      seen.push({ method: req.method(), path: url.pathname, query: url.search, body, headers: req.headers() });
      const { status = 200, json = {} } = (await handler(url.pathname, body, req.method())) ?? {};
      await route.fulfill({ status, contentType: "application/json", body: JSON.stringify(json) });
    });
}
