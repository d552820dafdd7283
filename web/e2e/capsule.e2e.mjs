import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";

const WINDOW = { width: 60, height: 16 };

async function openCapsule(open, context = {}) {
  const r = await open("overlay", { init: fakeShell, viewport: WINDOW, context });
  await fake.listening(r.page, "capsule:phase");
  return r;
}

// The pill's box and which layer shows, once every transition has ended.
function pill(page) {
  return page.evaluate(async () => {
    const el = document.querySelector(".capsule");
    await Promise.all(el.getAnimations({ subtree: true }).filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
    const box = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    const opacity = (sel) => Number(getComputedStyle(el.querySelector(sel)).opacity);
    return {
      phase: el.dataset.phase,
      box: [box.left, box.top, box.width, box.height],
      padding: [s.paddingLeft, s.paddingRight],
      wave: opacity(".capsule-wave"),
      dots: opacity(".capsule-dots"),
    };
  });
}


// Sends a phase and measures right when the page writes it into the pill, before
// any transition it starts can have ended.
function emitAndMeasure(page, phase, measure) {
  return page.evaluate(
    ([phase, measure]) =>
      new Promise((resolve) => {
        const el = document.querySelector(".capsule");
        const seen = new MutationObserver(() => {
          if (el.dataset.phase !== phase) return;
          seen.disconnect();
          resolve(new Function("el", measure)(el));
        });
        seen.observe(el, { attributes: true, attributeFilter: ["data-phase"] });
        window.__fake.emit("capsule:phase", { phase });
      }),
    [phase, measure],
  );
}

const IDLE_BOX = [10, 10, 40, 6];
const FULL_BOX = [0, 0, 60, 16];

export const tests = [
  {
    name: "capsule: idle before any event, then each phase sets size, padding and layer",
    async run({ open, shot }) {
      const { page, errors } = await openCapsule(open);
      assert.deepEqual(await pill(page), { phase: "idle", box: IDLE_BOX, padding: ["0px", "0px"], wave: 0, dots: 0 });
      await shot(page, "capsule-idle");
      const cases = [
        ["recording", { phase: "recording", box: FULL_BOX, padding: ["8px", "8px"], wave: 1, dots: 0 }],
        ["processing", { phase: "processing", box: FULL_BOX, padding: ["8px", "8px"], wave: 0, dots: 1 }],
        ["idle", { phase: "idle", box: IDLE_BOX, padding: ["0px", "0px"], wave: 0, dots: 0 }],
        ["paused", { phase: "paused", box: IDLE_BOX, padding: ["0px", "0px"], wave: 0, dots: 0 }],
        ["Recording", { phase: "Recording", box: IDLE_BOX, padding: ["0px", "0px"], wave: 0, dots: 0 }],
      ];
      for (const [phase, want] of cases) {
        await fake.emit(page, "capsule:phase", { phase });
        assert.deepEqual(await pill(page), want, phase);
        if (phase === "recording" || phase === "processing") await shot(page, `capsule-${phase}`);
      }
      // A payload without a phase text counts as idle.
      await fake.emit(page, "capsule:phase", { phase: "recording" });
      await fake.emit(page, "capsule:phase", {});
      assert.equal((await pill(page)).phase, "idle");
      const a11y = await page.evaluate(() => {
        const el = document.querySelector(".capsule");
        return [el.getAttribute("role"), el.getAttribute("aria-live"),
          ...[...el.children].map((c) => `${c.className}:${c.getAttribute("aria-hidden")}:${c.children.length}`)];
      });
      assert.deepEqual(a11y, ["status", "polite", "capsule-wave:true:5", "capsule-dots:true:3"]);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "capsule: processing after recording keeps the size and swaps the layers with a 70 ms fade-in delay",
    async run({ open }) {
      const { page } = await openCapsule(open);
      await fake.emit(page, "capsule:phase", { phase: "recording" });
      await pill(page);
      const swap = await emitAndMeasure(page, "processing", `
        const t = (sel) =>
          el.querySelector(sel).getAnimations().filter((a) => a instanceof CSSTransition)
            .map((a) => [a.transitionProperty, a.effect.getTiming().delay, a.effect.getTiming().duration]);
        const box = el.getBoundingClientRect();
        return { box: [box.width, box.height], size: el.getAnimations().length, wave: t(".capsule-wave"), dots: t(".capsule-dots") };
      `);
      assert.deepEqual(swap, {
        box: [60, 16],
        size: 0,
        wave: [["opacity", 0, 160]],
        dots: [["opacity", 70, 160]],
      });
    },
  },
  {
    name: "capsule: idle shrinks the pill over 0.32 s on its curve, at the bottom centre",
    async run({ open }) {
      const { page } = await openCapsule(open);
      await fake.emit(page, "capsule:phase", { phase: "recording" });
      await pill(page);
      const shrink = await emitAndMeasure(page, "idle", `
        return el.getAnimations().filter((a) => a.transitionProperty)
          .map((a) => [a.transitionProperty, a.effect.getTiming().duration, a.effect.getTiming().easing]).sort();
      `);
      const curve = "cubic-bezier(0.22, 1, 0.36, 1)";
      assert.deepEqual(shrink, [
        ["height", 320, curve], ["padding-left", 320, curve], ["padding-right", 320, curve], ["width", 320, curve],
      ]);
      assert.deepEqual((await pill(page)).box, IDLE_BOX);
    },
  },
  {
    name: "capsule: the wave's bars and the dots start one after another",
    async run({ open }) {
      const { page } = await openCapsule(open);
      await fake.emit(page, "capsule:phase", { phase: "recording" });
      const delays = await page.evaluate(() => ({
        bars: [...document.querySelectorAll(".capsule-bar")].map((b) => getComputedStyle(b).animationDelay),
        dots: [...document.querySelectorAll(".capsule-dot")].map((b) => getComputedStyle(b).animationDelay),
        barAnim: getComputedStyle(document.querySelector(".capsule-bar")).animationDuration,
        dotAnim: getComputedStyle(document.querySelector(".capsule-dot")).animationDuration,
      }));
      assert.deepEqual(delays, {
        bars: ["0s", "0.08s", "0.16s", "0.24s", "0.32s"],
        dots: ["0s", "0.16s", "0.32s"],
        barAnim: "0.85s",
        dotAnim: "0.9s",
      });
    },
  },
  {
    name: "capsule: with reduced motion nothing moves and bars and dots stand at opacity 0.85",
    async run({ open }) {
      const { page } = await openCapsule(open, { reducedMotion: "reduce" });
      for (const phase of ["recording", "processing"]) {
        await fake.emit(page, "capsule:phase", { phase });
        const still = await page.evaluate(() => {
          const el = document.querySelector(".capsule");
          return {
            running: el.getAnimations({ subtree: true }).length,
            bars: [...el.querySelectorAll(".capsule-bar, .capsule-dot")].map((b) => getComputedStyle(b).opacity),
            box: [el.getBoundingClientRect().width, el.getBoundingClientRect().height],
          };
        });
        assert.deepEqual(still, { running: 0, bars: Array(8).fill("0.85"), box: [60, 16] }, phase);
      }
    },
  },
];
