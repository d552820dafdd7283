import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";

const WINDOW = { width: 240, height: 56 };
const IDLE = { state: "idle", transcript: null, error: null, error_stage: null, error_actions: null, profile_name: null, stt_model: null, llm_model: null };
const state = (over) => ({ ...IDLE, ...over });

async function openPreview(open, initial = IDLE, context = {}) {
  const r = await open("preview", { init: fakeShell, viewport: WINDOW, context, initArg: { answers: { preview_get_state: initial, preview_retry: null, preview_cancel: null } } });
  await fake.listening(r.page, "preview:state");
  await fake.invokedTimes(r.page, "preview_get_state");
  await fake.settled(r.page);
  return r;
}

// What the panel shows: its classes, live region, text and buttons, and where the focus is.
const view = (page) =>
  page.evaluate(() => {
    const p = document.querySelector(".preview-panel");
    if (!p) return { root: document.getElementById("root").innerHTML };
    return {
      classes: p.className,
      role: p.getAttribute("role"),
      live: p.getAttribute("aria-live"),
      text: (p.querySelector(".preview-error, .preview-status")?.textContent ?? "").trim(),
      buttons: [...p.querySelectorAll("button")].map((b) => b.textContent + (b.classList.contains("preview-btn--primary") ? "*" : "")),
      focus: document.activeElement === document.body ? null : document.activeElement?.textContent ?? null,
    };
  });

const commands = async (page) => (await fake.invoked(page)).filter((n) => n !== "preview_get_state");

const ERROR_CASES = [
  // [actions sent, error text sent, what shows]
  ["retry_cancel", "The speech service timed out.", {
    classes: "preview-panel preview-panel--error-chip", role: "alert", live: "assertive",
    text: "The speech service timed out.", buttons: ["Retry*", "Cancel"], focus: "Retry",
  }],
  [null, null, {
    classes: "preview-panel preview-panel--error-chip", role: "alert", live: "assertive",
    text: "Something went wrong on our side. Try again.", buttons: ["Retry*", "Cancel"], focus: "Retry",
  }],
  ["something_new", "", {
    classes: "preview-panel preview-panel--error-chip", role: "alert", live: "assertive",
    text: "Something went wrong on our side. Try again.", buttons: ["Retry*", "Cancel"], focus: "Retry",
  }],
  ["ok", "Your plan's minutes are used up.", {
    classes: "preview-panel preview-panel--error-chip", role: "alert", live: "assertive",
    text: "Your plan's minutes are used up.", buttons: ["OK*"], focus: "OK",
  }],
  ["ok", "", {
    classes: "preview-panel preview-panel--error-chip", role: "alert", live: "assertive",
    text: "Something went wrong on our side. Try again.", buttons: ["OK*"], focus: "OK",
  }],
  ["auto", "Too short to transcribe.", {
    classes: "preview-panel preview-panel--compact preview-panel--toast-chip", role: "status", live: "polite",
    text: "Too short to transcribe.", buttons: [], focus: null,
  }],
  ["auto", null, {
    classes: "preview-panel preview-panel--compact preview-panel--toast-chip", role: "status", live: "polite",
    text: "Hold a little longer, then try again.", buttons: [], focus: null,
  }],
];

// Which command each key calls, by actions; null: nothing.
const KEYS = {
  retry_cancel: { Enter: "preview_retry", Escape: "preview_cancel", a: null, Tab: null },
  ok: { Enter: "preview_cancel", Escape: "preview_cancel", a: null },
  auto: { Enter: "preview_cancel", Escape: "preview_cancel", a: null },
};

export const tests = [
  {
    name: "preview: the error chip after processing covers its whole window with an opaque panel",
    async run({ open }) {
      const { page } = await openPreview(open, IDLE, { viewport: { width: 560, height: 72 } });
      await fake.emit(page, "preview:state", state({ state: "transcribing" }));
      await page.waitForSelector(".preview-panel--compact", { timeout: 5000 });
      await fake.emit(page, "preview:state", state({ state: "error", error: "Failed.", error_actions: "retry_cancel" }));
      await page.waitForSelector(".preview-panel--error-chip", { timeout: 5000 });
      const panel = await page.evaluate(() => {
        const p = document.querySelector(".preview-panel");
        const r = p.getBoundingClientRect();
        return { rect: [r.x, r.y, r.width, r.height], background: getComputedStyle(p).backgroundColor };
      });
      assert.deepEqual(panel.rect, [0, 0, 560, 72]);
      assert.match(panel.background, /^rgb\(/, `the panel lets what lies under it show: ${panel.background}`);
      assert.equal(await page.locator("text=Processing").count(), 0);
    },
  },
  {
    name: "preview: each phase and action set draws its panel, text, buttons and focus",
    async run({ open, shot }) {
      const { page, errors } = await openPreview(open);
      assert.deepEqual(await view(page), { root: "" });
      for (const phase of ["transcribing", "polishing"]) {
        await fake.emit(page, "preview:state", state({ state: phase, transcript: "hello" }));
        assert.deepEqual(await view(page), {
          classes: "preview-panel preview-panel--compact", role: "status", live: "polite",
          text: "Processing…", buttons: [], focus: null,
        }, phase);
      }
      await shot(page, "preview-processing");
      const delays = await page.evaluate(() => [...document.querySelectorAll(".processing-wave > *")].map((b) => getComputedStyle(b).animationDelay));
      assert.deepEqual(delays, ["0s", "0.12s", "0.24s", "0.36s", "0.48s"]);

      for (const [actions, error, want] of ERROR_CASES) {
        await fake.emit(page, "preview:state", state({ state: "idle" }));
        await fake.emit(page, "preview:state", state({ state: "error", error, error_actions: actions, error_stage: "transcription" }));
        await fake.settled(page);
        assert.deepEqual(await view(page), want, `${actions} ${error}`);
        if (error) await shot(page, `preview-error-${actions}`);
      }
      for (const phase of ["idle", "finished", ""]) {
        await fake.emit(page, "preview:state", state({ state: phase }));
        assert.deepEqual(await view(page), { root: "" }, phase);
      }
      assert.deepEqual(await commands(page), []);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "preview: focus moves to the primary button when the error's actions change",
    async run({ open }) {
      const { page } = await openPreview(open, state({ state: "error", error: "Failed.", error_actions: "ok" }));
      assert.equal((await view(page)).focus, "OK");
      await fake.emit(page, "preview:state", state({ state: "error", error: "Failed.", error_actions: "retry_cancel" }));
      await fake.settled(page);
      assert.equal((await view(page)).focus, "Retry");
      await page.keyboard.press("Tab");
      assert.equal((await view(page)).focus, "Cancel");
      // The same actions again: the focus stays where the user put it.
      await fake.emit(page, "preview:state", state({ state: "error", error: "Failed again.", error_actions: "retry_cancel" }));
      await fake.settled(page);
      assert.equal((await view(page)).focus, "Cancel");
    },
  },
  ...Object.entries(KEYS).map(([actions, keys]) => ({
    name: `preview: keys in the error phase with actions ${actions}`,
    async run({ open }) {
      const { page } = await openPreview(open, state({ state: "error", error: "Failed.", error_actions: actions }));
      for (const [key, command] of Object.entries(keys)) {
        await fake.clear(page);
        await page.keyboard.press(key);
        await fake.settled(page);
        assert.deepEqual(await commands(page), command ? [command] : [], key);
      }
    },
  })),
  {
    name: "preview: buttons call their command once, also when pressed with Enter",
    async run({ open }) {
      const { page } = await openPreview(open);
      for (const [actions, button, command] of [
        ["retry_cancel", "Retry", "preview_retry"],
        ["retry_cancel", "Cancel", "preview_cancel"],
        ["ok", "OK", "preview_cancel"],
      ]) {
        await fake.emit(page, "preview:state", state({ state: "error", error: "Failed.", error_actions: actions }));
        await fake.clear(page);
        await page.getByRole("button", { name: button }).click();
        await fake.settled(page);
        assert.deepEqual(await commands(page), [command], `${actions} ${button}`);
      }
      await fake.emit(page, "preview:state", state({ state: "idle" }));
      await fake.emit(page, "preview:state", state({ state: "error", error: "Failed.", error_actions: "retry_cancel" }));
      await fake.settled(page);
      await fake.clear(page);
      await page.keyboard.press("Enter");
      await fake.settled(page);
      assert.deepEqual(await commands(page), ["preview_retry"]);
    },
  },
  {
    name: "preview: keys call nothing while processing, idle, or while an input method is composing",
    async run({ open }) {
      const { page } = await openPreview(open);
      for (const phase of ["transcribing", "polishing", "idle"]) {
        await fake.emit(page, "preview:state", state({ state: phase }));
        await fake.settled(page);
        for (const key of ["Enter", "Escape"]) await page.keyboard.press(key);
        await fake.settled(page);
        assert.deepEqual(await commands(page), [], phase);
      }
      for (const actions of ["retry_cancel", "ok", "auto"]) {
        await fake.emit(page, "preview:state", state({ state: "error", error: "Failed.", error_actions: actions }));
        await fake.settled(page);
        const prevented = await page.evaluate(() =>
          ["Enter", "Escape"].flatMap((key) => [
            { key, isComposing: true },
            { key, keyCode: 229 },
          ]).map((init) => {
            const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
            (document.activeElement ?? document.body).dispatchEvent(e);
            return e.defaultPrevented;
          }),
        );
        await fake.settled(page);
        assert.deepEqual(prevented, [false, false, false, false], actions);
        assert.deepEqual(await commands(page), [], actions);
      }
    },
  },
  {
    name: "preview: the answer to preview_get_state is applied when it arrives, after an event too",
    async run({ open }) {
      const r = await open("preview", {
        init: fakeShell,
        viewport: WINDOW,
        initArg: { hold: ["preview_get_state"] },
      });
      const { page } = r;
      await fake.listening(page, "preview:state");
      await fake.emit(page, "preview:state", state({ state: "transcribing" }));
      await page.waitForSelector(".preview-panel--compact", { timeout: 5000 });
      await fake.release(page, "preview_get_state", { value: state({ state: "error", error: "Late.", error_actions: "ok" }) });
      await page.waitForSelector(".preview-panel--error-chip", { timeout: 5000 });
      // The core's repeat of its latest state then puts it right.
      await fake.emit(page, "preview:state", state({ state: "transcribing" }));
      await page.waitForSelector(".preview-panel--compact", { timeout: 5000 });
      // A failed answer changes nothing.
      const other = await open("preview", { init: fakeShell, viewport: WINDOW, initArg: { failures: { preview_get_state: "gone" } } });
      await fake.invokedTimes(other.page, "preview_get_state");
      await fake.settled(other.page);
      assert.deepEqual(await view(other.page), { root: "" });
      assert.deepEqual(other.errors, []);
    },
  },
  {
    name: "preview: a failed retry or cancel leaves the panel as it is",
    async run({ open }) {
      const { page, errors } = await open("preview", {
        init: fakeShell,
        viewport: WINDOW,
        initArg: {
          answers: { preview_get_state: state({ state: "error", error: "Failed.", error_actions: "retry_cancel" }) },
          failures: { preview_retry: "preview is not in an error state", preview_cancel: "x" },
        },
      });
      await page.waitForSelector(".preview-panel--error-chip", { timeout: 5000 });
      await page.keyboard.press("Enter");
      await page.keyboard.press("Escape");
      await fake.settled(page);
      assert.deepEqual(await commands(page), ["preview_retry", "preview_cancel"]);
      assert.equal((await view(page)).text, "Failed.");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "preview: the wave keeps moving with reduced motion",
    async run({ open }) {
      const { page } = await openPreview(open, state({ state: "transcribing" }), { reducedMotion: "reduce" });
      const running = await page.evaluate(() => document.querySelector(".processing-wave").getAnimations({ subtree: true }).filter((a) => a.playState === "running").length);
      assert.equal(running, 5);
    },
  },
];
