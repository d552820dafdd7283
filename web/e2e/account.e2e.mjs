import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { AUTH_ORIGIN, SESSION, SITE, authService, signedIn, signedOut } from "./settings-fixture.mjs";

const UNREACHABLE = "The sign-in service isn't responding. This is usually temporary — try again in a moment.";
const open = (ctx, tables, options = {}) => ctx.open("main", { init: fakeShell, initArg: tables, ...options });
const notice = (page) => page.locator(".save-notice-text").textContent({ timeout: 5000 });
const noticeKind = (page) => page.locator(".save-notice").getAttribute("class");
const invokedWith = async (page, name) =>
  (await fake.log(page)).filter((c) => c.op === "invoke" && c.name === name).map((c) => c.args);

async function gate(ctx, extra = {}, options = {}) {
  const o = await open(ctx, signedOut(extra.answers ?? {}), options);
  await o.page.waitForSelector(".account-login-card", { timeout: 5000 });
  if (extra.failures) await fake.configure(o.page, { failures: { auth_try_restore: "No saved session.", ...extra.failures } });
  return o;
}

async function fillSignIn(page, email = "ada@example.com", password = "correct horse") {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password", { exact: true }).fill(password);
}

export const tests = [
  {
    name: "account: signed out, the window shows Loading…, then the gate alone, and a sign-in notice there",
    async run(ctx) {
      const { page, errors } = await open(ctx, { ...signedOut(), hold: ["auth_try_restore"] });
      await page.waitForSelector(".app--loading", { timeout: 5000 });
      assert.equal(await page.locator(".app--loading").textContent(), "Loading…");
      await fake.release(page, "auth_try_restore", { error: "No saved session." });
      await page.waitForSelector(".app--login .account-login-card", { timeout: 5000 });
      assert.equal(await page.locator(".app-nav").count(), 0);
      assert.equal(await page.locator(".account-heading").textContent(), "Sign in");
      await fake.listening(page, "settings:show-notice");
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "   " });
      await fake.settled(page);
      assert.equal(await page.locator(".save-notice").count(), 0, "a blank notice is ignored");
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "Sign in to use VoxKite." });
      assert.equal(await notice(page), "Sign in to use VoxKite.");
      assert.match(await noticeKind(page), /save-notice--error/);
      await ctx.shot(page, "account-gate-notice");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "account: a password sign-in in the gate sends the typed values, drops the notice and opens the layout",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: {} }, {});
      await fake.configure(page, { hold: ["auth_sign_in_password"] });
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "Sign in to use VoxKite." });
      await fillSignIn(page, "ada@example.com", " pw with spaces ");
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.waitForSelector("text=Signing in…", { timeout: 5000 });
      assert.equal(await page.getByLabel("Email").isDisabled(), true);
      await fake.configure(page, signedIn());
      await fake.release(page, "auth_sign_in_password", { value: SESSION });
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      assert.deepEqual(await invokedWith(page, "auth_sign_in_password"), [
        { email: "ada@example.com", password: " pw with spaces " },
      ]);
      // The notice was for the gate only; the layout starts on Modes.
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "Sign in to use VoxKite." });
      await fake.settled(page);
      assert.equal(await page.locator(".save-notice").count(), 0);
      assert.equal(await page.locator(".app-nav-item.is-active").textContent(), "Modes");
    },
  },
  {
    name: "account: with the shell's notice showing, keys typed one by one stay in Email and Password and the focus stays put",
    async run(ctx) {
      const { page } = await gate(ctx);
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "Sign in to use VoxKite." });
      assert.equal(await notice(page), "Sign in to use VoxKite.");
      // Each key is its own render; a banner that took each render for a new notice
      // blurred the field after the first one.
      const cases = [
        ["Email", "ada@example.com"],
        ["Password", "correct horse battery"],
      ];
      for (const [label, text] of cases) {
        const field = page.getByLabel(label, { exact: true });
        await field.click();
        await page.keyboard.type(text);
        assert.equal(await field.inputValue(), text, label);
        assert.equal(await field.evaluate((el) => el === document.activeElement), true, `${label} keeps the focus`);
      }
      assert.equal(await notice(page), "Sign in to use VoxKite.", "the notice stays while the user types");
      await page.keyboard.press("Enter");
      await fake.invokedTimes(page, "auth_sign_in_password");
      assert.deepEqual(await invokedWith(page, "auth_sign_in_password"), [{ email: "ada@example.com", password: "correct horse battery" }]);
    },
  },
  {
    name: "account: each refusal of a password sign-in shows its sentence; an unconfirmed address opens the confirm screen",
    async run(ctx) {
      const cases = [
        ["Invalid login credentials", "Incorrect email or password."],
        ["Enter your email and password.", "Enter your email and password."],
        [
          "Can't reach the sign-in service right now. Check your connection and try again. (timeout)",
          UNREACHABLE,
        ],
        ["Sign-in failed (503).", "Sign-in failed (503)."],
        ["Sign-in did not return a session. Try again.", "Sign-in did not return a session. Try again."],
        ["Error: Too many requests", "We just sent an email to this address. Wait a minute, then try again."],
      ];
      const { page } = await gate(ctx);
      await fillSignIn(page);
      for (const [error, shown] of cases) {
        await fake.configure(page, { failures: { auth_try_restore: "No saved session.", auth_sign_in_password: error } });
        await page.getByRole("button", { name: "Sign in", exact: true }).click();
        await page.waitForFunction((t) => document.querySelector(".save-notice-text")?.textContent === t, shown, { timeout: 5000 });
        assert.equal(await page.getByRole("button", { name: "Sign in", exact: true }).isEnabled(), true, error);
      }
      await ctx.shot(page, "account-signin-error");
      await fake.configure(page, { failures: { auth_try_restore: "No saved session.", auth_sign_in_password: "Email not confirmed" } });
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await page.waitForSelector(".account-heading:text('Check your email')", { timeout: 5000 });
      assert.equal(
        await notice(page),
        "Confirm your email address before signing in. Open the link we sent you, or send a new one below.",
      );
      assert.equal(await page.locator(".account-muted b").textContent(), "ada@example.com");
    },
  },
  {
    name: "account: Google sign-in opens the site with the port, waits, and exchanges the code once",
    async run(ctx) {
      const { page } = await gate(ctx, {
        answers: { auth_start_google_loopback: { port: 43123 }, open_url: null, auth_exchange_handoff: SESSION },
      });
      await fake.configure(page, { hold: ["auth_wait_google_loopback"] });
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.waitForSelector("text=Waiting for Google…", { timeout: 5000 });
      assert.equal(await notice(page), "Finish Google sign-in in your browser, then return here.");
      assert.deepEqual(await invokedWith(page, "open_url"), [{ url: `${SITE}/account/desktop-auth?loopback=43123` }]);
      assert.equal(await page.locator(".btn--busy .btn-spinner").count(), 1);
      await ctx.shot(page, "account-google-waiting");
      // The same code may also arrive as a link; it is exchanged once.
      await fake.configure(page, signedIn({ auth_exchange_handoff: SESSION }));
      await fake.release(page, "auth_wait_google_loopback", { value: "code-from-loopback-0001" });
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      assert.deepEqual(await invokedWith(page, "auth_exchange_handoff"), [{ code: "code-from-loopback-0001" }]);
    },
  },
  {
    name: "account: Google sign-in that cannot open the browser cancels the listener; a timed-out wait gives the controls back",
    async run(ctx) {
      const { page } = await gate(ctx, {
        answers: { auth_start_google_loopback: { port: 5000 }, auth_cancel_google_loopback: null },
        failures: { open_url: "No browser could be started." },
      });
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.waitForFunction(() => document.querySelector(".save-notice-text")?.textContent === "No browser could be started.", null, {
        timeout: 5000,
      });
      assert.deepEqual(await fake.invoked(page).then((n) => n.filter((c) => c.startsWith("auth_") && c.includes("google"))), [
        "auth_start_google_loopback",
        "auth_cancel_google_loopback",
      ]);
      await fake.configure(page, {
        answers: { ...signedOut().answers, auth_start_google_loopback: { port: 5000 }, open_url: null },
        failures: { auth_try_restore: "No saved session.", auth_wait_google_loopback: "Google sign-in timed out. Try Continue with Google again." },
      });
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.waitForFunction((t) => document.querySelector(".save-notice-text")?.textContent === t, UNREACHABLE, { timeout: 5000 });
      assert.equal(await page.getByRole("button", { name: "Continue with Google" }).isEnabled(), true);
    },
  },
  {
    name: "account: a hand-off link that arrives twice is exchanged once; short codes and other schemes are ignored",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: { auth_exchange_handoff: SESSION } });
      await fake.listening(page, "deep-link://new-url");
      await fake.listening(page, "voxkite-auth-url");
      await fake.configure(page, { hold: ["auth_exchange_handoff"] });
      await fake.emit(page, "deep-link://new-url", ["voxkite://auth?code=%20123456789012345%20", "https://x.test/?code=1234567890123456789"]);
      await fake.settled(page);
      assert.deepEqual(await invokedWith(page, "auth_exchange_handoff"), []);
      const link = "voxkite://auth/callback?code=abcdefghijklmnop1234";
      await fake.emit(page, "deep-link://new-url", [link]);
      await fake.emit(page, "voxkite-auth-url", link);
      await fake.settled(page);
      await fake.configure(page, signedIn());
      await fake.release(page, "auth_exchange_handoff", { value: SESSION });
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      await fake.emit(page, "voxkite-auth-url", link);
      await fake.settled(page);
      assert.deepEqual(await invokedWith(page, "auth_exchange_handoff"), [{ code: "abcdefghijklmnop1234" }]);
    },
  },
  {
    name: "account: a link whose exchange failed is exchanged again when it comes again; one that succeeded is not",
    async run(ctx) {
      const { page } = await gate(ctx, { failures: { auth_exchange_handoff: "Could not finish Google sign-in: Couldn't connect to server" } });
      await fake.listening(page, "voxkite-auth-url");
      const link = "voxkite://auth/callback?code=abcdefghijklmnop1234";
      await fake.emit(page, "voxkite-auth-url", link);
      await page.waitForFunction(() => document.querySelector(".save-notice--error") !== null, null, { timeout: 5000 });
      assert.equal(await page.getByRole("button", { name: "Sign in", exact: true }).isEnabled(), true);
      // The service is back; the user opens the same link again.
      await fake.configure(page, { ...signedIn({ auth_exchange_handoff: SESSION }), failures: {} });
      await fake.emit(page, "voxkite-auth-url", link);
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      await fake.emit(page, "voxkite-auth-url", link);
      await fake.settled(page);
      const code = { code: "abcdefghijklmnop1234" };
      assert.deepEqual(await invokedWith(page, "auth_exchange_handoff"), [code, code]);
    },
  },
  {
    name: "account: the consent and policy links open their pages while the panel is busy",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: { auth_start_google_loopback: { port: 5000 }, open_url: null } });
      await page.getByRole("button", { name: "Create one" }).click();
      await fake.configure(page, { hold: ["auth_wait_google_loopback"] });
      await page.getByRole("button", { name: "Continue with Google" }).click();
      await page.waitForSelector("text=Waiting for Google…", { timeout: 5000 });
      assert.equal(await page.getByRole("button", { name: "Create account" }).isDisabled(), true);
      await page.getByRole("button", { name: "Terms of Service" }).click();
      await page.getByRole("button", { name: "Privacy Policy" }).click();
      const opened = async () => (await invokedWith(page, "open_url")).map((a) => a.url);
      await page.waitForFunction(() => window.__fake.log.filter((c) => c.name === "open_url").length === 3, null, { timeout: 5000 });
      assert.deepEqual((await opened()).slice(1), [`${SITE}/terms`, `${SITE}/privacy`]);

      const signed = await open(ctx, signedIn({ auth_logout: null, open_url: null }));
      await signed.page.locator(".app-nav-chip").click();
      await fake.configure(signed.page, { hold: ["auth_logout"] });
      await signed.page.getByRole("button", { name: "Sign out" }).click();
      await signed.page.waitForSelector("text=Signing out…", { timeout: 5000 });
      await signed.page.getByRole("button", { name: "Refund Policy" }).click();
      await fake.invokedTimes(signed.page, "open_url");
      assert.deepEqual((await invokedWith(signed.page, "open_url")).map((a) => a.url), [`${SITE}/refunds`]);
    },
  },
  {
    name: "account: the Account tab shows who is signed in; signing out clears the session and shows the gate",
    async run(ctx) {
      const { page, errors } = await open(ctx, signedIn({ auth_logout: null }));
      await page.locator(".app-nav-chip").click();
      await page.waitForSelector(".account-panel--wide", { timeout: 5000 });
      assert.equal(await page.locator(".account-avatar").textContent(), "AL");
      assert.equal(await page.locator(".account-email").textContent(), "ada.lovelace@example.com");
      assert.deepEqual(await page.locator(".account-legal button").allTextContents(), ["Privacy Policy", "Terms of Service", "Refund Policy"]);
      await ctx.shot(page, "account-signed-in");
      await fake.configure(page, { hold: ["auth_logout"] });
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.waitForSelector("text=Signing out…", { timeout: 5000 });
      await fake.configure(page, signedOut());
      await fake.release(page, "auth_logout", { value: null });
      await page.waitForSelector(".app--login .account-login-card", { timeout: 5000 });
      assert.equal(await page.locator(".app-nav").count(), 0);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "account: a sign-out the core refuses shows its sentence and keeps the account",
    async run(ctx) {
      const { page } = await open(ctx, { ...signedIn(), failures: { auth_logout: "remove refresh token file: Permission denied" } });
      await page.locator(".app-nav-chip").click();
      await page.waitForSelector(".account-panel--wide", { timeout: 5000 });
      await fake.clear(page);
      await page.getByRole("button", { name: "Sign out" }).click();
      assert.equal(await notice(page), "remove refresh token file: Permission denied");
      assert.equal(await page.locator(".account-email").textContent(), "ada.lovelace@example.com");
      assert.deepEqual(await fake.invoked(page).then((n) => n.filter((c) => c === "auth_get_session")), []);
    },
  },
  {
    name: "account: a revoked session replaces the layout with the gate at once",
    async run(ctx) {
      const { page } = await open(ctx, signedIn());
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      await fake.listening(page, "auth:session-revoked");
      await fake.configure(page, { ...signedOut(), hold: ["auth_try_restore"] });
      await fake.emit(page, "auth:session-revoked", null);
      await page.waitForSelector(".app--login", { timeout: 5000 });
    },
  },
  {
    name: "account: the gate's wait for Settings runs out after 10 s and gives the controls back",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: { auth_sign_in_password: SESSION } }, {
        beforeLoad: (context) => context.clock.install(),
      });
      // The core signs in, but the window's re-check still finds nobody.
      await fillSignIn(page);
      await page.getByRole("button", { name: "Sign in", exact: true }).click();
      await fake.invokedTimes(page, "auth_try_restore", 2);
      // From here on only the test moves the clock (the wait began a moment ago).
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
      assert.equal(await page.getByLabel("Email").isDisabled(), true);
      await page.clock.fastForward(8_500);
      assert.equal(await page.getByLabel("Email").isDisabled(), true);
      await page.clock.fastForward(2_000);
      assert.equal(await notice(page), "Signed in, but Settings didn't finish loading. Close and reopen it.");
      assert.equal(await page.getByLabel("Email").isEnabled(), true);
    },
  },
  {
    name: "account: a success banner stays 55 ms a character, at least 3.2 s; an error banner stays",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: { auth_start_google_loopback: { port: 1 }, open_url: null } }, {
        beforeLoad: (context) => context.clock.install(),
      });
      await fake.configure(page, { hold: ["auth_wait_google_loopback"] });
      await page.getByRole("button", { name: "Continue with Google" }).click();
      assert.equal(await notice(page), "Finish Google sign-in in your browser, then return here.");
      // Only the test moves the clock from here on; the notice came a moment ago.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
      await page.clock.fastForward(2_500);
      assert.equal(await page.locator(".save-notice").count(), 1);
      await page.clock.fastForward(700);
      await page.waitForFunction(() => !document.querySelector(".save-notice"), null, { timeout: 5000 });
      await fake.release(page, "auth_wait_google_loopback", { error: "Sign-in from the browser did not finish. Try Continue with Google again." });
      await page.waitForSelector(".save-notice--error", { timeout: 5000 });
      await page.clock.fastForward(60_000);
      assert.equal(await page.locator(".save-notice--error").count(), 1);
    },
  },
  {
    name: "account: creating an account checks the passwords first, then reads the service's answer",
    async run(ctx) {
      const seen = [];
      let reply = { json: { id: "u-9", email: "new@example.com", identities: [] } };
      const { page } = await gate(ctx, { answers: { auth_set_session: SESSION } }, {
        beforeLoad: authService(() => reply, seen),
      });
      await page.getByRole("button", { name: "Create one" }).click();
      await page.getByLabel("Email").fill("new@example.com");
      await page.getByLabel("Password", { exact: true }).fill("short");
      await page.getByLabel("Confirm password").fill("shorter");
      await page.getByRole("button", { name: "Create account" }).click();
      assert.equal(await notice(page), "Passwords do not match.");
      await page.getByLabel("Confirm password").fill("short");
      await page.getByRole("button", { name: "Create account" }).click();
      await page.waitForFunction(() => document.querySelector(".save-notice-text")?.textContent === "Use at least 8 characters for your password.");
      assert.deepEqual(seen, [], "nothing is sent before the checks pass");
      await ctx.shot(page, "account-signup");

      await page.getByLabel("Password", { exact: true }).fill("long enough");
      await page.getByLabel("Confirm password").fill("long enough");
      await page.getByRole("button", { name: "Create account" }).click();
      await page.waitForSelector(".account-heading:text('Sign in')", { timeout: 5000 });
      assert.match(await notice(page), /^That email already has an account/);
      assert.equal(seen[0].path, "/auth/v1/signup");
      assert.equal(seen[0].headers.apikey, "anon-key");
      assert.deepEqual([seen[0].body.email, seen[0].body.password], ["new@example.com", "long enough"]);
      assert.equal(new URLSearchParams(seen[0].query).get("redirect_to"), `${SITE}/auth/confirm`);

      // An answer without a session asks for the confirmation.
      reply = { json: { id: "u-9", email: "new@example.com", identities: [{ id: "i" }] } };
      await page.getByRole("button", { name: "Create one" }).click();
      await page.getByLabel("Confirm password").fill("long enough");
      await page.getByRole("button", { name: "Create account" }).click();
      await page.waitForSelector(".account-heading:text('Check your email')", { timeout: 5000 });
      assert.equal(await page.locator(".account-muted b").textContent(), "new@example.com");
      await ctx.shot(page, "account-confirm");
    },
  },
  {
    name: "account: a password reset verifies the code, sets the password and hands the session to the core",
    async run(ctx) {
      const seen = [];
      const session = { access_token: "at-1", refresh_token: "rt-1", token_type: "bearer", expires_in: 3600, expires_at: 4102444800, user: { id: "u-1", email: "ada@example.com" } };
      const { page } = await gate(ctx, { answers: { auth_set_session: SESSION } }, {
        beforeLoad: authService((path) => {
          if (path === "/auth/v1/verify") return { json: session };
          if (path === "/auth/v1/user") return { json: session.user };
          return { json: {} };
        }, seen),
      });
      await page.getByRole("button", { name: "Forgot password?" }).click();
      await page.getByLabel("Email").fill("ada@example.com");
      await page.getByRole("button", { name: "Send reset code" }).click();
      await page.waitForSelector(".account-heading:text('Set a new password')", { timeout: 5000 });
      assert.match(await notice(page), /^If that email is registered, a reset code is on its way/);
      assert.equal(seen.at(-1).path, "/auth/v1/recover");
      const code = page.getByLabel("Reset code");
      assert.equal(await code.evaluate((el) => el === document.activeElement), true);
      await code.pressSequentially("12a3b45");
      assert.equal(await code.inputValue(), "12345");
      await page.getByLabel("New password", { exact: true }).fill("new password");
      await page.getByLabel("Confirm new password").fill("other password");
      await page.getByRole("button", { name: "Update password" }).click();
      assert.equal(await notice(page), "Enter the 6-digit code from the email.");
      await code.focus();
      await page.keyboard.press("End");
      await code.pressSequentially("678");
      assert.equal(await code.inputValue(), "123456");
      await page.getByLabel("Confirm new password").fill("new password");
      await ctx.shot(page, "account-reset");
      await page.getByRole("button", { name: "Update password" }).click();
      await fake.invokedTimes(page, "auth_set_session");
      assert.deepEqual(await invokedWith(page, "auth_set_session"), [{ accessToken: "at-1", refreshToken: "rt-1" }]);
      const verify = seen.find((r) => r.path === "/auth/v1/verify");
      assert.deepEqual([verify.body.email, verify.body.token, verify.body.type], ["ada@example.com", "123456", "recovery"]);
      const update = seen.find((r) => r.path === "/auth/v1/user");
      assert.deepEqual([update.method, update.body.password, update.headers.authorization], ["PUT", "new password", "Bearer at-1"]);
    },
  },
  {
    name: "account: with no auth service in the build, sign-up says so; an unanswered service times out as unreachable",
    async run(ctx) {
      const { page } = await gate(ctx, { answers: { auth_get_config: { supabase_url: "", supabase_anon_key: "", site_url: "", cloud_mode: true } } });
      await page.getByRole("button", { name: "Create one" }).click();
      await page.getByLabel("Password", { exact: true }).fill("long enough");
      await page.getByLabel("Confirm password").fill("long enough");
      await page.getByRole("button", { name: "Create account" }).click();
      assert.equal(await notice(page), "Sign-in is not configured in this build.");

      const slow = await gate(ctx, {}, {
        beforeLoad: async (context) => {
          await context.clock.install();
          await context.route(`${AUTH_ORIGIN}/**`, () => {});
        },
      });
      await slow.page.getByRole("button", { name: "Forgot password?" }).click();
      await slow.page.getByLabel("Email").fill("ada@example.com");
      await slow.page.getByRole("button", { name: "Send reset code" }).click();
      await slow.page.waitForSelector("text=Sending…", { timeout: 5000 });
      await slow.page.clock.fastForward(15_100);
      await slow.page.waitForFunction((t) => document.querySelector(".save-notice-text")?.textContent === t, UNREACHABLE, { timeout: 5000 });
    },
  },
];
