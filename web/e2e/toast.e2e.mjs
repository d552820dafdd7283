import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";

const WINDOW = { width: 360, height: 80 };
const text = (page) => page.evaluate(() => document.querySelector(".toast-pill")?.textContent ?? null);

export const tests = [
  {
    name: "toast: takes the pending text only after its listener is registered, then events replace it",
    async run({ open, shot }) {
      const { page, errors } = await open("toast", {
        init: fakeShell,
        viewport: WINDOW,
        initArg: { answers: { toast_take_pending: "Microphone access is off." } },
      });
      await page.waitForSelector(".toast-pill", { timeout: 5000 });
      const log = (await fake.log(page)).map((c) => (c.op === "invoke" ? c.name : `${c.op} ${c.event}`));
      assert.deepEqual(log, ["listen toast:show", "listening toast:show", "toast_take_pending"]);
      assert.equal(await text(page), "Microphone access is off.");
      const pill = await page.evaluate(() => {
        const el = document.querySelector(".toast-pill");
        const r = el.getBoundingClientRect();
        return [el.getAttribute("role"), el.getAttribute("aria-live"), r.width, r.height];
      });
      assert.deepEqual(pill, ["status", "polite", 360, 80]);
      await shot(page, "toast");

      await fake.emit(page, "toast:show", { message: "Copied — paste it where you need it." });
      assert.equal(await text(page), "Copied — paste it where you need it.");
      // An empty message hides the panel; a later one shows again.
      await fake.emit(page, "toast:show", { message: "" });
      assert.equal(await text(page), null);
      assert.equal(await page.evaluate(() => document.getElementById("root").innerHTML), "");
      await fake.emit(page, "toast:show", { message: "<b>not markup</b>" });
      assert.equal(await text(page), "<b>not markup</b>");
      assert.equal(await page.locator(".toast-pill b").count(), 0);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "toast: a pending null, empty or failed answer leaves the message as it is",
    async run({ open }) {
      for (const outcome of [{ value: null }, { value: "" }, { error: "toast window gone" }]) {
        const { page, errors } = await open("toast", {
          init: fakeShell,
          viewport: WINDOW,
          initArg: { hold: ["toast_take_pending"] },
        });
        await fake.invokedTimes(page, "toast_take_pending");
        await fake.emit(page, "toast:show", { message: "Recording stops in 30 seconds." });
        await fake.release(page, "toast_take_pending", outcome);
        await fake.settled(page);
        assert.equal(await text(page), "Recording stops in 30 seconds.", JSON.stringify(outcome));
        assert.deepEqual(errors, []);
      }
    },
  },
  {
    name: "toast: whichever of the pending text and an event is applied last is shown",
    async run({ open }) {
      const { page } = await open("toast", { init: fakeShell, viewport: WINDOW, initArg: { hold: ["toast_take_pending"] } });
      await fake.invokedTimes(page, "toast_take_pending");
      await fake.emit(page, "toast:show", { message: "event" });
      await fake.release(page, "toast_take_pending", { value: "pending" });
      await page.waitForFunction(() => document.querySelector(".toast-pill")?.textContent === "pending", null, { timeout: 5000 });
      await fake.emit(page, "toast:show", { message: "newer event" });
      assert.equal(await text(page), "newer event");
    },
  },
];
