import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { signedIn, signedOut } from "./settings-fixture.mjs";

const VIEW = {
  hotkey: "CmdOrCtrl+Shift+Space",
  push_to_talk_hotkey: "AltRight",
  cancel_hotkey: "Escape",
  polish_hotkey: "CmdOrCtrl+Shift+E",
  copy_instead_of_paste: false,
  noise_removal: false,
  input_device: "",
};
const PROGRAM = "/opt/voxkite/VoxKite";
const road = (facility, state, note = "", remedy = "", name = state === "absent" ? "none" : "X11") => ({
  facility,
  road: name,
  state,
  note,
  remedy,
});
const SWAY_NO_X = {
  session: "Wayland (wlroots/sway) without XWayland",
  wayland: true,
  xwayland: false,
  facilities: [
    road("shortcuts", "absent", "This Wayland desktop gives global shortcut keys only to X11 programs, and XWayland is not running.",
      `Add to your sway config: bindsym --no-repeat F9 exec ${PROGRAM} --toggle-dictation (any free key in place of F9).`),
    road("push_to_talk", "absent", "On this Wayland desktop without XWayland no program can follow a held key.",
      `Add to your sway config: bindsym --no-repeat F8 exec ${PROGRAM} --push-to-talk-press and bindsym --release F8 exec ${PROGRAM} --push-to-talk-release (any free key in place of F8).`),
    road("paste_keys", "absent", "On this Wayland desktop without XWayland no program can send the paste keys.",
      'Turn on "Copy instead of paste" in Configuration and paste with Ctrl+V yourself.'),
    road("clipboard", "absent", "On this Wayland desktop without XWayland a program in the background cannot set the clipboard.",
      'Remove "xwayland disable" from your sway config.'),
    road("focus", "absent", "On this Wayland desktop without XWayland VoxKite cannot tell which window has the focus."),
  ],
};
const X11 = {
  session: "X11",
  wayland: false,
  xwayland: false,
  facilities: ["shortcuts", "push_to_talk", "paste_keys", "clipboard", "focus"].map((f) => road(f, "works")),
};

async function openConfig(ctx, extra) {
  const o = await ctx.open("main", {
    init: fakeShell,
    initArg: signedIn({ get_settings: VIEW, save_settings: VIEW, ...extra }),
  });
  await o.page.getByRole("button", { name: "Configuration", exact: true }).click();
  await o.page.waitForSelector(".config-form", { timeout: 5000 });
  await fake.settled(o.page);
  return o;
}

const section = (page) => page.locator(".settings-section", { has: page.locator("h2", { hasText: "On this desktop" }) });

export const tests = [
  {
    name: "desktop support: a Wayland session without XWayland names each thing that does not work and the command to bind",
    async run(ctx) {
      const { page, errors } = await openConfig(ctx, { session_facility_report: SWAY_NO_X });
      const s = section(page);
      await s.waitFor({ timeout: 5000 });
      assert.match(await s.locator(".settings-section-desc").textContent(), /Wayland \(wlroots\/sway\) without XWayland/);
      const items = s.locator(".desktop-support-item");
      assert.equal(await items.count(), 5);
      assert.deepEqual(await s.locator(".desktop-support-title strong").allTextContents(), [
        "Keyboard shortcuts",
        "Push to Talk",
        "Pasting",
        "Clipboard",
        "The window in front",
      ]);
      assert.deepEqual(await items.nth(1).locator("code").allTextContents(), [
        `${PROGRAM} --push-to-talk-press`,
        `${PROGRAM} --push-to-talk-release`,
      ]);
      assert.match(await items.nth(2).textContent(), /Copy instead of paste/);
      assert.equal(await items.nth(4).locator(".desktop-support-remedy").count(), 0, "no remedy, no empty line");
      // The rest of the page is there as before.
      await page.getByLabel("Copy instead of paste").waitFor();
      await ctx.shot(page, "desktop-support-sway-no-xwayland");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "desktop support: nothing is shown where all works, before the report exists, or with a core that has no report",
    async run(ctx) {
      for (const extra of [{ session_facility_report: X11 }, { session_facility_report: null }, {}]) {
        const { page, errors } = await openConfig(ctx, extra);
        await fake.invokedTimes(page, "session_facility_report");
        await fake.settled(page);
        assert.equal(await section(page).count(), 0, JSON.stringify(extra));
        assert.deepEqual(errors, []);
      }
    },
  },
  {
    name: "desktop support: a road that works in part is shown, one that works is not; a malformed report shows nothing",
    async run(ctx) {
      const limited = {
        ...X11,
        session: "Wayland (KDE/KWin) with XWayland",
        wayland: true,
        xwayland: true,
        facilities: [
          road("shortcuts", "limited", "The shortcut keys reach VoxKite only while an X11 window has the focus.", "Bind a key."),
          road("clipboard", "works"),
        ],
      };
      let { page } = await openConfig(ctx, { session_facility_report: limited });
      await section(page).waitFor({ timeout: 5000 });
      assert.deepEqual(await section(page).locator(".desktop-support-state").allTextContents(), ["Works in part"]);
      ({ page } = await openConfig(ctx, { session_facility_report: { session: "X11", facilities: "nope" } }));
      await fake.invokedTimes(page, "session_facility_report");
      assert.equal(await section(page).count(), 0);
    },
  },
  {
    name: "desktop support: the sign-in view says it too, before anyone signs in",
    async run(ctx) {
      const { page, errors } = await ctx.open("main", {
        init: fakeShell,
        initArg: signedOut({ session_facility_report: SWAY_NO_X }),
      });
      await section(page).waitFor({ timeout: 5000 });
      await page.getByRole("button", { name: "Sign in", exact: true }).waitFor();
      assert.equal(await section(page).locator(".desktop-support-item").count(), 5);
      await ctx.shot(page, "desktop-support-sign-in");
      assert.deepEqual(errors, []);
    },
  },
];
