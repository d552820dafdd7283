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
  desktop: "sway",
  wayland: true,
  xwayland: false,
  tray: false,
  facilities: [
    road("shortcuts", "absent", "The shortcut keys do nothing here: this desktop gives them only to older (X11) apps, and XWayland, which runs those, is off.",
      `Add this line to your sway config (any free key in place of F9), then reload sway: \`bindsym --no-repeat F9 exec ${PROGRAM} --toggle-dictation\``),
    road("push_to_talk", "absent", "Holding a key to talk does not work here: without XWayland this desktop lets no app follow a held key.",
      `Add these two lines to your sway config (any free key in place of F8), then reload sway: \`bindsym --no-repeat F8 exec ${PROGRAM} --push-to-talk-press\` \`bindsym --release F8 exec ${PROGRAM} --push-to-talk-release\``),
    road("paste_keys", "absent", "VoxKite cannot paste here: without XWayland this desktop lets no app press the paste keys.",
      'Turn on "Copy instead of paste" in Configuration and paste with Ctrl+V yourself.'),
    road("clipboard", "absent", "VoxKite cannot put the text on the clipboard here: without XWayland an app in the background cannot.",
      "Remove this line from your sway config, then restart sway: `xwayland disable`"),
    road("focus", "absent", "Without XWayland VoxKite cannot tell which app you type in."),
    road("tray_menu", "limited", "No bar on this desktop shows tray icons, so VoxKite has no icon to open its menu from.",
      `Each item of its menu is a command to run or to bind to a key. Start or Stop Recording: \`${PROGRAM} --toggle-dictation\` ` +
        `Settings: \`${PROGRAM} --show-settings\` Check for Updates: \`${PROGRAM} --check-for-updates\` ` +
        `About VoxKite: \`${PROGRAM} --show-about\` Quit: \`${PROGRAM} --quit\``, "desktop entry actions"),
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
      assert.equal(await s.locator(".settings-section-desc").textContent(), "On sway, some things work differently:");
      const items = s.locator(".desktop-support-item");
      assert.equal(await items.count(), 6);
      assert.deepEqual(await s.locator(".desktop-support-title strong").allTextContents(), [
        "Keyboard shortcuts",
        "Push to Talk",
        "Pasting",
        "Clipboard",
        "The window in front",
        "VoxKite's menu",
      ]);
      // Each line to add is a block of its own, whole, with its Copy button; the words around it stay text.
      assert.deepEqual(await items.nth(1).locator(".desktop-support-command code").allTextContents(), [
        `bindsym --no-repeat F8 exec ${PROGRAM} --push-to-talk-press`,
        `bindsym --release F8 exec ${PROGRAM} --push-to-talk-release`,
      ]);
      assert.equal(await items.nth(1).getByRole("button", { name: /^Copy bindsym/ }).count(), 2);
      assert.equal(await items.nth(1).locator(".desktop-support-remedy").textContent().then((t) => t.includes("`")), false);
      assert.deepEqual(
        await items.nth(5).locator("code").allTextContents(),
        ["--toggle-dictation", "--show-settings", "--check-for-updates", "--show-about", "--quit"].map((f) => `${PROGRAM} ${f}`),
      );
      assert.deepEqual(await items.nth(5).locator(".desktop-support-remedy p").allTextContents(), [
        "Each item of its menu is a command to run or to bind to a key. Start or Stop Recording:",
        "Settings:",
        "Check for Updates:",
        "About VoxKite:",
        "Quit:",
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
          road("shortcuts", "limited", "The shortcut keys work only while you type in an older (X11) app; in most apps they do nothing.", "Bind a key."),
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
      assert.equal(await section(page).locator(".desktop-support-item").count(), 6);
      await ctx.shot(page, "desktop-support-sign-in");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "desktop support: the rows follow the core's word that this desktop changed, without reopening the window",
    async run(ctx) {
      const asking = {
        ...X11,
        session: "Wayland (GNOME/mutter) with XWayland",
        desktop: "GNOME",
        wayland: true,
        xwayland: true,
        tray: true,
        facilities: [road("paste_keys", "limited", "GNOME is asking whether VoxKite may type for you.", 'Tick "Allow remote interaction" and press Share.')],
      };
      const allowed = { ...asking, facilities: [road("paste_keys", "works")] };
      const noTray = {
        ...allowed,
        tray: false,
        facilities: [road("paste_keys", "works"), road("tray_menu", "limited", "GNOME shows no tray icons, so VoxKite has no icon in the top bar.", "Right-click VoxKite in the dash.", "desktop entry actions")],
      };
      const { page, errors } = await openConfig(ctx, { session_facility_report: asking });
      const s = section(page);
      await s.waitFor({ timeout: 5000 });
      assert.match(await s.locator(".desktop-support-note").textContent(), /asking/);
      await fake.listening(page, "desktop:changed");
      // The consent given: the row goes, and so does the section, with all working.
      await fake.configure(page, { answers: { ...signedIn({ get_settings: VIEW, save_settings: VIEW }).answers, session_facility_report: allowed } });
      await fake.emit(page, "desktop:changed", null);
      await page.waitForFunction(() => !document.querySelector(".desktop-support"), null, { timeout: 5000 });
      // The tray host gone: the row that says where the menu is now comes.
      await fake.configure(page, { answers: { ...signedIn({ get_settings: VIEW, save_settings: VIEW }).answers, session_facility_report: noTray } });
      await fake.emit(page, "desktop:changed", null);
      await s.waitFor({ timeout: 5000 });
      assert.deepEqual(await s.locator(".desktop-support-title strong").allTextContents(), ["VoxKite's menu"]);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "desktop support: the sign-in view shows its heading and is scrolled through whole at 720×520 and 880×640",
    async run(ctx) {
      for (const viewport of [{ width: 720, height: 520 }, { width: 880, height: 640 }]) {
        const { page, errors } = await ctx.open("main", {
          init: fakeShell,
          initArg: signedOut({ session_facility_report: SWAY_NO_X }),
          viewport,
        });
        await section(page).waitFor({ timeout: 5000 });
        const where = `${viewport.width}×${viewport.height}`;
        // The top of the page is in the window: logo, heading and subtitle below its top edge.
        for (const sel of [".account-logo", ".account-heading", ".account-muted"]) {
          const box = await page.locator(sel).first().boundingBox();
          assert.ok(box && box.y >= 0, `${sel} at ${box?.y} in ${where}`);
        }
        // And the rest is reached by scrolling: the last row comes into the window.
        const last = section(page).locator(".desktop-support-item").last();
        await last.scrollIntoViewIfNeeded();
        const box = await last.boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= viewport.height + 1, `last row at ${box?.y} in ${where}`);
        const top = await page.locator(".account-heading").boundingBox();
        assert.ok(top, where);
        await page.locator(".app-content").evaluate((e) => e.scrollTo(0, 0));
        assert.ok((await page.locator(".account-heading").boundingBox()).y >= 0, `heading back in view in ${where}`);
        await ctx.shot(page, `sign-in-${viewport.width}x${viewport.height}`);
        assert.deepEqual(errors, []);
      }
    },
  },
  {
    name: "desktop support: a command block breaks only between words in a narrow window",
    async run(ctx) {
      const { page } = await ctx.open("main", {
        init: fakeShell,
        initArg: signedOut({ session_facility_report: SWAY_NO_X }),
        viewport: { width: 720, height: 520 },
      });
      const code = section(page).locator(".desktop-support-command code").first();
      await code.waitFor({ timeout: 5000 });
      // Every line the block is drawn in starts at a word: no word is split across lines.
      const split = await code.evaluate((el) => {
        const text = el.textContent;
        const range = document.createRange();
        const node = el.firstChild;
        let lastTop = null;
        const bad = [];
        for (let i = 0; i < text.length; i++) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const r = range.getClientRects()[0];
          if (!r) continue;
          if (lastTop !== null && r.top > lastTop + 2 && i > 0 && text[i - 1] !== " " && text[i] !== " ") bad.push(i);
          lastTop = r.top;
        }
        return bad;
      });
      assert.deepEqual(split, []);
    },
  },
  {
    name: "desktop support: every settings page is reached whole at 720×520, its top in the window and its end by scrolling",
    async run(ctx) {
      const { page, errors } = await ctx.open("main", {
        init: fakeShell,
        initArg: signedIn({ get_settings: VIEW, save_settings: VIEW, session_facility_report: SWAY_NO_X }),
        viewport: { width: 720, height: 520 },
      });
      for (const name of ["Modes", "Configuration", "History"]) {
        await page.getByRole("button", { name, exact: true }).click();
        await fake.settled(page);
        const content = page.locator(".app-content");
        await content.evaluate((e) => e.scrollTo(0, 0));
        const first = await content.evaluate((e) => e.firstElementChild.getBoundingClientRect().top);
        assert.ok(first >= 0, `${name}: top at ${first}`);
        const end = await content.evaluate((e) => {
          e.scrollTo(0, e.scrollHeight);
          const last = e.lastElementChild.getBoundingClientRect();
          return { bottom: last.bottom, height: window.innerHeight };
        });
        assert.ok(end.bottom <= end.height + 1, `${name}: end at ${end.bottom} of ${end.height}`);
      }
      assert.deepEqual(errors, []);
    },
  },
];
