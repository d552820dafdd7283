import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";

const base = {
  phase: "checking", title: "Checking for updates", detail: "", version: "", currentVersion: "0.1.23",
  notes: "", progress: -1, autoInstall: false, showOk: false,
};
const st = (over) => ({ ...base, ...over });
const SIZES = {
  checking: { width: 460, height: 118 }, downloading: { width: 460, height: 118 }, extracting: { width: 460, height: 118 },
  up_to_date: { width: 460, height: 158 }, ready: { width: 460, height: 158 }, error: { width: 460, height: 186 },
  available: { width: 540, height: 468 },
};
const COMMANDS = {
  update_dialog_close: null, update_install: null, update_remind_later: null, update_skip_version: null,
  update_relaunch: null, update_set_auto_install: null,
};

async function openDialog(open, initial, { failures = {}, hold = [], phase } = {}) {
  const r = await open("update-dialog", {
    init: fakeShell,
    viewport: SIZES[phase ?? initial?.phase ?? "checking"],
    initArg: { answers: { update_dialog_state: initial ?? null, ...COMMANDS }, failures, hold },
  });
  await fake.listening(r.page, "update-dialog:state");
  await fake.invokedTimes(r.page, "update_dialog_state");
  await fake.settled(r.page);
  return r;
}

// What the dialog shows for its state.
const look = (page) =>
  page.evaluate(() => {
    const d = document.querySelector(".upd");
    if (!d) return null;
    const bar = d.querySelector('[role="progressbar"]');
    const actions = d.querySelector(".upd-actions");
    const icon = d.querySelector("img.upd-icon");
    return {
      classes: d.className,
      dialog: [d.getAttribute("role"), d.getAttribute("aria-modal"), d.getAttribute("aria-labelledby"), d.hasAttribute("data-voxkite-drag-region")],
      title: d.querySelector("h1#upd-title")?.textContent,
      titleColor: getComputedStyle(d.querySelector("h1#upd-title")).color,
      detail: d.querySelector(".upd-detail")?.textContent,
      icon: icon && [icon.offsetWidth, icon.getAttribute("alt"), icon.draggable, new URL(icon.src).pathname.replace(/-[0-9a-f]{8}\./, "-{hash}.")],
      progress: bar && {
        value: bar.getAttribute("aria-valuenow"), min: bar.getAttribute("aria-valuemin"), max: bar.getAttribute("aria-valuemax"),
        name: bar.getAttribute("aria-labelledby"), indeterminate: bar.classList.contains("upd-progress--indeterminate"),
        width: bar.firstElementChild.style.width,
      },
      notes: !!d.querySelector(".upd-notes"),
      checkbox: d.querySelector('input[type="checkbox"]')?.checked ?? null,
      buttons: actions ? [...actions.querySelectorAll("button")].map((b) => b.textContent + (b.classList.contains("upd-btn--primary") ? "*" : "")) : null,
    };
  });

const WHITE = "rgb(243, 243, 243)";
const ICON = "/assets/128x128@2x-{hash}.png";

const PHASES = [
  [st({ phase: "checking", progress: -1 }), { progress: { value: null, indeterminate: true, width: "" }, buttons: null, color: WHITE }],
  [st({ phase: "up_to_date", title: "You're up to date", detail: "VoxKite 0.1.23 is the newest version.", showOk: true }), { progress: null, buttons: ["OK"], color: WHITE }],
  [st({ phase: "up_to_date", title: "You're up to date", showOk: false }), { progress: null, buttons: null, color: WHITE }],
  [st({ phase: "downloading", title: "Downloading update", progress: -1 }), { progress: { value: null, indeterminate: true, width: "" }, buttons: null, color: WHITE }],
  [st({ phase: "downloading", title: "Downloading update", progress: 37 }), { progress: { value: "37", indeterminate: false, width: "37%" }, buttons: null, color: WHITE }],
  [st({ phase: "extracting", title: "Installing", progress: 100 }), { progress: { value: "100", indeterminate: false, width: "100%" }, buttons: null, color: WHITE }],
  [st({ phase: "ready", title: "Update ready", progress: 100 }), { progress: { value: "100", indeterminate: false, width: "100%" }, buttons: ["Later", "Install and Relaunch*"], color: WHITE }],
  [st({ phase: "ready", title: "Update ready", progress: 0, showOk: true }), { progress: { value: "0", indeterminate: false, width: "0%" }, buttons: ["Later", "Install and Relaunch*", "OK"], color: WHITE }],
  [st({ phase: "error", title: "Update failed", detail: "The download was interrupted.", showOk: true }), { progress: null, buttons: ["OK"], color: "rgb(255, 159, 10)" }],
  [st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0", notes: "- Faster", autoInstall: true }), { progress: null, buttons: ["Skip This Version", "Remind Me Later", "Install Update*"], color: WHITE }],
];

export const tests = [
  {
    name: "update dialog: each phase chooses layout, progress bar and buttons",
    async run({ open, shot }) {
      // One window through all phases, as the updater reuses it; the updater sizes it.
      const { page, errors } = await openDialog(open, null);
      assert.equal(await look(page), null, "nothing before the first state");
      for (const [state, want] of PHASES) {
        await page.setViewportSize(SIZES[state.phase]);
        await fake.emit(page, "update-dialog:state", state);
        await fake.settled(page);
        await page.waitForSelector(".upd", { timeout: 5000 });
        const got = await look(page);
        const prompt = state.phase === "available";
        const label = `${state.phase} ${state.progress} ${state.showOk}`;
        assert.equal(got.classes, `upd ${prompt ? "upd--prompt" : "upd--compact"} upd--${state.phase}`, label);
        assert.deepEqual(got.dialog, ["dialog", "true", "upd-title", true], label);
        assert.equal(got.title, state.title, label);
        assert.equal(got.titleColor, want.color, label);
        assert.equal(got.detail, state.detail, label);
        assert.deepEqual(got.icon, [prompt ? 56 : 48, "", false, ICON], label);
        assert.deepEqual(got.progress && { value: got.progress.value, indeterminate: got.progress.indeterminate, width: got.progress.width }, want.progress, label);
        if (got.progress) assert.deepEqual([got.progress.min, got.progress.max, got.progress.name], ["0", "100", "upd-title"], label);
        assert.equal(got.notes, prompt, label);
        assert.equal(got.checkbox, prompt ? state.autoInstall : null, label);
        assert.deepEqual(got.buttons, want.buttons, label);
        // The panel fills the window, with no empty row taking room.
        const fill = await page.evaluate(() => {
          const d = document.querySelector(".upd");
          return [d.offsetWidth, d.offsetHeight];
        });
        assert.deepEqual(fill, [SIZES[state.phase].width, SIZES[state.phase].height], label);
        const growIn = await page.evaluate(() => {
          const s = getComputedStyle(document.querySelector(".upd"));
          return [s.animationName, s.animationDuration, s.animationTimingFunction];
        });
        assert.deepEqual(growIn, ["upd-in", "0.22s", "ease-out"], label);
        await page.evaluate(() =>
          Promise.all(document.querySelector(".upd").getAnimations({ subtree: true })
            .filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
        assert.deepEqual(errors, [], label);
        await shot(page, `update-${state.phase}${state.progress >= 0 ? `-${state.progress}` : ""}${state.showOk ? "-ok" : ""}`);
      }
    },
  },
  {
    name: "update dialog: the downloading bar sweeps, then follows the progress sent",
    async run({ open }) {
      const { page } = await openDialog(open, st({ phase: "downloading", progress: -1 }));
      const sweep = await page.evaluate(() => {
        const bar = document.querySelector(".upd-progress-bar");
        const track = bar.parentElement.getBoundingClientRect().width;
        const a = bar.getAnimations()[0];
        return [Math.round((bar.getBoundingClientRect().width / track) * 100), a?.effect.getTiming().duration, a?.effect.getTiming().iterations];
      });
      assert.deepEqual(sweep, [40, 1100, Infinity]);
      await fake.emit(page, "update-dialog:state", st({ phase: "downloading", progress: 37 }));
      await page.waitForFunction(() => {
        const bar = document.querySelector(".upd-progress-bar");
        return bar.getAnimations().length === 0 && Math.abs(bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width - 0.37) < 0.01;
      }, null, { timeout: 5000 });
    },
  },
  {
    name: "update dialog: the first state to arrive wins over the older stored one",
    async run({ open }) {
      const { page } = await openDialog(open, null, { hold: ["update_dialog_state"], phase: "downloading" });
      await fake.emit(page, "update-dialog:state", st({ phase: "downloading", title: "Downloading update", progress: 12 }));
      await fake.release(page, "update_dialog_state", { value: st({ phase: "checking", title: "Checking for updates" }) });
      await fake.settled(page);
      assert.equal((await look(page)).title, "Downloading update");
      // The stored state is used when it comes first; every event replaces it whole.
      const other = await openDialog(open, st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0" }));
      assert.equal((await look(other.page)).title, "VoxKite 0.2.0 is available");
      await fake.emit(other.page, "update-dialog:state", st({ phase: "error", title: "Update failed", showOk: true }));
      await fake.settled(other.page);
      assert.deepEqual([(await look(other.page)).title, (await look(other.page)).buttons], ["Update failed", ["OK"]]);
      // A failed or null answer leaves the dialog waiting for an event.
      for (const failures of [{ update_dialog_state: "no state" }, {}]) {
        const w = await openDialog(open, null, { failures });
        assert.equal(await look(w.page), null);
        assert.deepEqual(w.errors, []);
      }
    },
  },
  {
    name: "update dialog: each button calls its command; OK and failed commands close the dialog",
    async run({ open }) {
      const available = st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0" });
      const cases = [
        // [state, button, failures, calls after the click]
        [available, "Install Update", {}, ["update_install"]],
        [available, "Skip This Version", {}, ["update_skip_version"]],
        [available, "Remind Me Later", {}, ["update_remind_later"]],
        [st({ phase: "ready", progress: 100 }), "Install and Relaunch", {}, ["update_relaunch"]],
        [st({ phase: "ready", progress: 100 }), "Later", {}, ["update_dialog_close", "window:close"]],
        [available, "Install Update", { update_install: "busy" }, ["update_install", "update_dialog_close", "window:close"]],
        [st({ phase: "error", showOk: true }), "OK", {}, ["update_dialog_close", "window:close"]],
        [st({ phase: "error", showOk: true }), "OK", { update_dialog_close: "gone" }, ["update_dialog_close", "window:close"]],
        [st({ phase: "error", showOk: true }), "OK", { update_dialog_close: "gone", "window:close": "cannot close" }, ["update_dialog_close", "window:close", "window:hide"]],
        [st({ phase: "error", showOk: true }), "OK", { "window:close": "cannot close", "window:hide": "cannot hide" }, ["update_dialog_close", "window:close", "window:hide"]],
      ];
      // The fake's window stays after a close, so one window serves every case.
      const { page, errors } = await openDialog(open, null);
      for (const [state, button, failures, calls] of cases) {
        await page.setViewportSize(SIZES[state.phase]);
        await fake.emit(page, "update-dialog:state", state);
        await fake.settled(page);
        await fake.configure(page, { failures });
        await fake.clear(page);
        await page.getByRole("button", { name: button }).click();
        await page.waitForFunction((n) => window.__fake.log.length >= n, calls.length, { timeout: 5000 });
        await fake.settled(page);
        const log = (await fake.log(page)).map((c) => (c.op === "window" ? `window:${c.name}` : c.name));
        assert.deepEqual(log, calls, `${button} ${JSON.stringify(failures)}`);
      }
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "update dialog: Escape closes the dialog that waits for a relaunch, and no other",
    async run({ open }) {
      const cases = [
        [st({ phase: "ready", progress: 100 }), ["update_dialog_close", "window:close"]],
        [st({ phase: "error", showOk: true }), []],
        [st({ phase: "available", version: "0.2.0" }), []],
        [st({ phase: "downloading", progress: 5 }), []],
      ];
      const { page, errors } = await openDialog(open, null);
      for (const [state, calls] of cases) {
        await page.setViewportSize(SIZES[state.phase]);
        await fake.emit(page, "update-dialog:state", state);
        await fake.settled(page);
        await fake.clear(page);
        await page.keyboard.press("Escape");
        if (calls.length) await page.waitForFunction((n) => window.__fake.log.length >= n, calls.length, { timeout: 5000 });
        await fake.settled(page);
        const log = (await fake.log(page)).map((c) => (c.op === "window" ? `window:${c.name}` : c.name));
        assert.deepEqual(log, calls, state.phase);
      }
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "update dialog: the auto-install box follows the click at once and the updater's next state wins",
    async run({ open }) {
      const available = st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0", autoInstall: false });
      const { page, errors } = await openDialog(open, available, { hold: ["update_set_auto_install"] });
      await page.getByLabel("Automatically download and install updates in the future").click();
      assert.equal((await look(page)).checkbox, true, "ticked before the command answers");
      const call = (await fake.log(page)).find((c) => c.name === "update_set_auto_install");
      assert.deepEqual(call.args, { enabled: true });
      await fake.release(page, "update_set_auto_install", { error: "could not save" });
      await fake.settled(page);
      assert.equal((await look(page)).checkbox, true, "a failure keeps the new value");
      await fake.emit(page, "update-dialog:state", available);
      await fake.settled(page);
      assert.equal((await look(page)).checkbox, false, "the sent state wins");
      // Clicking the label's text toggles the box and never drags the window.
      await page.locator(".upd-auto").click({ position: { x: 200, y: 7 } });
      await fake.settled(page);
      assert.equal((await look(page)).checkbox, true);
      const drags = (await fake.log(page)).filter((c) => c.op === "window" && c.name === "startDragging").length;
      assert.equal(drags, 0);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "update dialog: the panel drags the window, but the notes box keeps the mouse for scrolling and selecting",
    async run({ open }) {
      const notes = Array.from({ length: 40 }, (_, i) => `- Change number ${i + 1}`).join("\n");
      const { page } = await openDialog(open, st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0", notes }));
      const drags = async () => (await fake.log(page)).filter((c) => c.op === "window" && c.name === "startDragging").length;
      await page.locator("#upd-title").click();
      assert.equal(await drags(), 1);
      await page.locator(".upd-notes").click({ position: { x: 5, y: 5 } });
      await page.getByRole("button", { name: "Remind Me Later" }).click();
      assert.equal(await drags(), 1);
      const box = await page.evaluate(() => {
        const n = document.querySelector(".upd-notes");
        return [n.tabIndex, n.scrollHeight > n.clientHeight, getComputedStyle(n).overflowY, getComputedStyle(n).userSelect];
      });
      assert.deepEqual(box, [0, true, "auto", "text"]);
      // The notes scroll with the keyboard once focused.
      await page.locator(".upd-notes").focus();
      await page.keyboard.press("End");
      await page.waitForFunction(() => document.querySelector(".upd-notes").scrollTop > 0, null, { timeout: 5000 });
    },
  },
  {
    name: "update dialog: release notes are drawn as text, never as markup",
    async run({ open, shot }) {
      const notes = [
        "## What's new in 0.2.0",
        "- **Faster** start-up",
        "- Uses `less` memory",
        "",
        "Read [the full notes](https://example.invalid/notes) <img src=x onerror=\"window.__pwned=1\"> <b>bold?</b>",
      ].join("\r\n");
      const { page, errors } = await openDialog(open, st({ phase: "available", title: "VoxKite 0.2.0 is available", version: "0.2.0", notes }));
      const drawn = await page.evaluate(() => {
        const n = document.querySelector(".upd-notes");
        return {
          html: [...n.children].map((c) => c.tagName + ":" + c.innerHTML),
          links: n.querySelectorAll("a, img, b").length,
          pwned: window.__pwned ?? null,
        };
      });
      assert.deepEqual(drawn, {
        html: [
          "H3:What's new in 0.2.0",
          "UL:<li><strong>Faster</strong> start-up</li><li>Uses <code>less</code> memory</li>",
          'P:Read the full notes &lt;img src=x onerror="window.__pwned=1"&gt; &lt;b&gt;bold?&lt;/b&gt;',
        ],
        links: 0,
        pwned: null,
      });
      await shot(page, "update-available-notes");
      for (const [version, text] of [["0.2.0", "Release notes for VoxKite 0.2.0 aren't available."], ["", "Release notes aren't available."]]) {
        await fake.emit(page, "update-dialog:state", st({ phase: "available", title: "Update", version, notes: " \r\n " }));
        await fake.settled(page);
        const empty = await page.evaluate(() => {
          const p = document.querySelector(".upd-notes > p");
          return [document.querySelector(".upd-notes").children.length, p.textContent, getComputedStyle(p).fontStyle];
        });
        assert.deepEqual(empty, [1, text, "italic"], version);
      }
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "update dialog: Escape does nothing",
    async run({ open }) {
      const { page } = await openDialog(open, st({ phase: "error", title: "Update failed", showOk: true }));
      await page.keyboard.press("Escape");
      await fake.settled(page);
      assert.deepEqual(await fake.invoked(page), ["update_dialog_state"]);
      assert.equal((await fake.log(page)).filter((c) => c.op === "window").length, 0);
    },
  },
  {
    name: "update dialog: with reduced motion there is no grow-in and the indeterminate bar stands still at full width",
    async run({ open }) {
      const { page } = await open("update-dialog", {
        init: fakeShell,
        viewport: SIZES.downloading,
        context: { reducedMotion: "reduce" },
        initArg: { answers: { update_dialog_state: st({ phase: "downloading", progress: -1 }) } },
      });
      await page.waitForSelector(".upd-progress--indeterminate", { timeout: 5000 });
      const still = await page.evaluate(() => {
        const bar = document.querySelector(".upd-progress-bar");
        return [
          document.querySelector(".upd").getAnimations({ subtree: true }).length,
          bar.offsetWidth === bar.parentElement.clientWidth,
          getComputedStyle(bar).transform,
        ];
      });
      assert.deepEqual(still, [0, true, "none"]);
    },
  },
];
