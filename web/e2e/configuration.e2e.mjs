import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { signedIn } from "./settings-fixture.mjs";

const VIEW = {
  language: "auto",
  tone: "professional",
  hotkey: "CmdOrCtrl+Shift+Space",
  recording_mode: "both",
  push_to_talk_hotkey: "AltRight",
  cancel_hotkey: "",
  polish_hotkey: "CmdOrCtrl+Shift+E",
  copy_instead_of_paste: false,
  noise_removal: true,
  input_device: "Gone Mic",
};
const DEVICES = [
  { id: "USB Mic", name: "USB Mic", is_default: true },
  { id: "Headset", name: "Headset", is_default: false },
];

async function openConfig(ctx, extra = {}, options = {}) {
  const o = await ctx.open("main", {
    init: fakeShell,
    initArg: signedIn({ get_settings: VIEW, list_audio_input_devices: DEVICES, save_settings: VIEW, ...extra }),
    ...options,
  });
  await o.page.getByRole("button", { name: "Configuration", exact: true }).click();
  await o.page.waitForSelector(".config-form", { timeout: 5000 });
  await fake.invokedTimes(o.page, "get_settings");
  await fake.settled(o.page);
  return o;
}

const row = (page, label) => page.locator(".settings-row", { has: page.locator(".settings-row-title", { hasText: label }) });
const caps = (page, label) => row(page, label).locator(".shortcut-keycap").allTextContents();
const saved = async (page) =>
  (await fake.log(page)).filter((c) => c.op === "invoke" && c.name === "save_settings").map((c) => c.args);

export const tests = [
  {
    name: "configuration: the page shows the settings with their defaults, and a vanished microphone as System default",
    async run(ctx) {
      const { page, errors } = await openConfig(ctx);
      assert.deepEqual(await caps(page, "Toggle recording"), ["Ctrl", "Shift", "Space"]);
      assert.deepEqual(await caps(page, "Cancel recording"), ["Esc"]);
      assert.deepEqual(await caps(page, "Push to Talk"), ["Right Alt"]);
      assert.deepEqual(await caps(page, "Polish selected text"), ["Ctrl", "Shift", "E"]);
      const mic = page.getByLabel("Microphone", { exact: true });
      assert.equal(await mic.inputValue(), "");
      assert.deepEqual(await mic.locator("option").allTextContents(), ["System default", "USB Mic (Default)", "Headset"]);
      assert.deepEqual(
        await Promise.all(["Copy instead of paste", "Noise removal", "Dictation sounds"].map((l) => page.getByLabel(l).isChecked())),
        [false, true, true],
      );
      await ctx.shot(page, "configuration");
      await page.getByRole("button", { name: "Save" }).click();
      await page.waitForSelector(".save-notice--success", { timeout: 5000 });
      assert.deepEqual(await saved(page), [
        {
          hotkey: "CmdOrCtrl+Shift+Space",
          recordingMode: "both",
          pushToTalkHotkey: "AltRight",
          cancelHotkey: "Escape",
          polishHotkey: "CmdOrCtrl+Shift+E",
          copyInsteadOfPaste: false,
          noiseRemoval: true,
          dictationSounds: true,
          inputDevice: "",
        },
      ]);
      assert.equal(await page.locator(".save-notice-text").textContent(), "Settings saved successfully");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "configuration: the recorder turns key presses into the stored texts",
    async run(ctx) {
      const { page } = await openConfig(ctx);
      // [row, keys pressed (down… then up… in reverse), stored text, key caps]
      const cases = [
        ["Toggle recording", ["Control", "Shift", "Space"], "CmdOrCtrl+Shift+Space", ["Ctrl", "Shift", "Space"]],
        ["Toggle recording", ["Shift", "KeyZ"], "Shift+Z", ["Shift", "Z"]],
        ["Toggle recording", ["F9"], "F9", ["F9"]],
        ["Toggle recording", ["AltRight"], "AltRight", ["Right Alt"]],
        ["Toggle recording", ["Escape"], "Escape", ["Esc"]],
        ["Push to Talk", ["ControlLeft"], "ControlLeft", ["Left Ctrl"]],
        ["Push to Talk", ["Space"], "Space", ["Space"]],
        ["Cancel recording", ["KeyQ"], "KeyQ", ["Q"]],
        ["Polish selected text", ["Control", "Alt", "Digit5"], "CmdOrCtrl+Alt+5", ["Ctrl", "Alt", "5"]],
      ];
      for (const [label, keys, value, shown] of cases) {
        await row(page, label).locator(".shortcut-recorder-target").click();
        await page.waitForSelector(".shortcut-recorder-target.is-listening", { timeout: 5000 });
        for (const k of keys) await page.keyboard.down(k);
        for (const k of [...keys].reverse()) await page.keyboard.up(k);
        await page.waitForSelector(".shortcut-recorder-target.is-listening", { state: "detached", timeout: 5000 });
        assert.deepEqual(await caps(page, label), shown, `${label} ${keys}`);
      }
      await page.getByRole("button", { name: "Save" }).click();
      await fake.invokedTimes(page, "save_settings");
      const [args] = await saved(page);
      assert.deepEqual(
        [args.hotkey, args.pushToTalkHotkey, args.cancelHotkey, args.polishHotkey],
        ["Escape", "Space", "KeyQ", "CmdOrCtrl+Alt+5"],
      );
    },
  },
  {
    name: "configuration: polish refuses a key without a modifier; cancel, reset and leaving the window end recording",
    async run(ctx) {
      const { page } = await openConfig(ctx);
      const polish = row(page, "Polish selected text");
      await polish.locator(".shortcut-recorder-target").click();
      await page.keyboard.press("KeyE");
      assert.equal(await polish.locator(".shortcut-recorder-error").textContent(), "Use a shortcut that includes a modifier key.");
      assert.equal(await polish.locator(".shortcut-recorder-target.is-listening").count(), 1);
      await ctx.shot(page, "configuration-recording");
      await polish.getByRole("button", { name: "Cancel", exact: true }).click();
      assert.equal(await polish.locator(".shortcut-recorder-error").count(), 0);
      assert.deepEqual(await caps(page, "Polish selected text"), ["Ctrl", "Shift", "E"]);

      const ptt = row(page, "Push to Talk");
      assert.equal(await ptt.getByRole("button", { name: "Reset to default" }).count(), 0, "no reset at the default");
      await ptt.locator(".shortcut-recorder-target").click();
      await page.keyboard.press("F8");
      await ptt.getByRole("button", { name: "Reset to default" }).click();
      assert.deepEqual(await caps(page, "Push to Talk"), ["Right Alt"]);

      await ptt.locator(".shortcut-recorder-target").click();
      await page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await page.waitForSelector(".shortcut-recorder-target.is-listening", { state: "detached", timeout: 5000 });
      assert.deepEqual(await caps(page, "Push to Talk"), ["Right Alt"]);
    },
  },
  {
    name: "configuration: a refused save shows the core's sentence and keeps the edits; an edit hides the banner",
    async run(ctx) {
      const refusal = "Cancel recording key must be different from the Push to Talk key.";
      const { page } = await openConfig(ctx, {}, {});
      await fake.configure(page, { failures: { save_settings: refusal } });
      await row(page, "Cancel recording").locator(".shortcut-recorder-target").click();
      await page.keyboard.press("AltRight");
      await page.getByRole("button", { name: "Save" }).click();
      await page.waitForSelector(".save-notice--error", { timeout: 5000 });
      assert.equal(await page.locator(".save-notice-text").textContent(), refusal);
      assert.deepEqual(await caps(page, "Cancel recording"), ["Right Alt"]);
      await page.getByLabel("Dictation sounds").uncheck();
      assert.equal(await page.locator(".save-notice").count(), 0);
    },
  },
  {
    name: "configuration: a synced configuration replaces unsaved edits; a save asks the header label to reload",
    async run(ctx) {
      const { page } = await openConfig(ctx);
      await page.getByLabel("Copy instead of paste").check();
      await fake.configure(page, signedIn({ get_settings: { ...VIEW, copy_instead_of_paste: false, hotkey: "F10" }, list_audio_input_devices: DEVICES, save_settings: VIEW }));
      await fake.listening(page, "config:synced");
      await fake.emit(page, "config:synced", null);
      await page.waitForFunction(() => document.querySelector(".shortcut-keycap")?.textContent === "F10", null, { timeout: 5000 });
      assert.equal(await page.getByLabel("Copy instead of paste").isChecked(), false);
      await page.evaluate(() => {
        window.__refreshes = 0;
        window.addEventListener("zerin:mic-label-refresh", () => window.__refreshes++);
      });
      await page.getByRole("button", { name: "Save" }).click();
      await page.waitForSelector(".save-notice--success", { timeout: 5000 });
      assert.equal(await page.evaluate(() => window.__refreshes), 1);
    },
  },
  {
    name: "configuration: the poller keeps the chosen microphone and follows a removed one within a second",
    async run(ctx) {
      const { page } = await openConfig(ctx, { get_settings: { ...VIEW, input_device: "Headset" } });
      const mic = page.getByLabel("Microphone", { exact: true });
      assert.equal(await mic.inputValue(), "Headset");
      await page.evaluate(() => {
        window.__changes = [];
        window.addEventListener("zerin:audio-inputs-changed", (e) => window.__changes.push(e.detail.map((d) => d.id)));
      });
      // Same devices in another order: no change announced, the choice stays.
      await fake.configure(page, { answers: { ...signedIn().answers, get_settings: VIEW, list_audio_input_devices: [...DEVICES].reverse(), get_input_device_label: "Headset" } });
      await fake.invokedTimes(page, "list_audio_input_devices", (await fake.invoked(page)).filter((n) => n === "list_audio_input_devices").length + 2);
      assert.deepEqual(await page.evaluate(() => window.__changes), []);
      assert.equal(await mic.inputValue(), "Headset");
      // The headset is unplugged.
      await fake.configure(page, { answers: { ...signedIn().answers, list_audio_input_devices: [DEVICES[0]], get_input_device_label: "USB Mic (Default)" } });
      await page.waitForFunction(() => window.__changes.length === 1, null, { timeout: 5000 });
      assert.deepEqual(await page.evaluate(() => window.__changes), [["USB Mic"]]);
      assert.equal(await mic.inputValue(), "");
      await page.waitForFunction(() => document.querySelector(".app-mic-label-text")?.textContent === "USB Mic (Default)", null, { timeout: 5000 });
      await fake.clear(page);
      await page.getByRole("button", { name: "Save" }).click();
      await fake.invokedTimes(page, "save_settings");
      assert.equal((await saved(page))[0].inputDevice, "");
    },
  },
  {
    name: "configuration: the list follows the core's change event at once and polls no more while the window is hidden",
    async run(ctx) {
      // The page's one-second timers, by id, from the page's very start.
      const spyIntervals = (context) =>
        context.addInitScript(() => {
          const set = window.setInterval.bind(window);
          const clear = window.clearInterval.bind(window);
          window.__secondTimers = new Set();
          window.setInterval = (fn, ms, ...rest) => {
            const id = set(fn, ms, ...rest);
            if (ms === 1000) window.__secondTimers.add(id);
            return id;
          };
          window.clearInterval = (id) => {
            window.__secondTimers.delete(id);
            clear(id);
          };
        });
      const { page } = await openConfig(ctx, {}, { beforeLoad: spyIntervals });
      const timers = () => page.evaluate(() => window.__secondTimers.size);
      const lists = async () => (await fake.invoked(page)).filter((n) => n === "list_audio_input_devices").length;
      const setVisible = (visible) =>
        page.evaluate((v) => {
          Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (v ? "visible" : "hidden") });
          document.dispatchEvent(new Event("visibilitychange"));
        }, visible);
      await fake.listening(page, "audio:inputs-changed");
      assert.equal(await timers(), 1, "a visible page polls every second");

      await setVisible(false);
      assert.equal(await timers(), 0, "a hidden page keeps no timer");
      // A microphone is plugged in while the window is hidden: the core says so.
      const plugged = [...DEVICES, { id: "Webcam Mic", name: "Webcam Mic", is_default: false }];
      await fake.configure(page, { answers: { ...signedIn().answers, get_settings: VIEW, list_audio_input_devices: plugged } });
      const before = await lists();
      await fake.emit(page, "audio:inputs-changed", null);
      await fake.invokedTimes(page, "list_audio_input_devices", before + 1);
      await page.waitForFunction(() => [...document.querySelectorAll("option")].some((o) => o.textContent === "Webcam Mic"), null, {
        timeout: 5000,
      });

      await setVisible(true);
      assert.equal(await timers(), 1, "shown again, the page polls again");
      await fake.invokedTimes(page, "list_audio_input_devices", before + 2);
    },
  },
];
