import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { signedIn } from "./settings-fixture.mjs";

// Entries relative to the page's "now": the test fixes the clock at noon.
const NOON = new Date(2025, 0, 8, 12, 0).getTime();
const at = (dayOffset, h, m) => new Date(2025, 0, 8 + dayOffset, h, m).getTime();
const entry = (id, ts, extra = {}) => ({
  id,
  timestamp_ms: ts,
  profile_name: "Default",
  language: "auto",
  tone: "professional",
  output_mode: "same_language",
  prompt_template: "",
  transcript_native: `heard ${id}`,
  polished_text: `Polished ${id}.`,
  status: "success",
  kind: "dictation",
  ...extra,
});
const ENTRIES = [
  entry("e1", at(0, 0, 1), { language: "hi-IN", prompt_template: "x".repeat(181) }),
  entry("e2", at(-1, 23, 59), { kind: "selection", polished_text: "" }),
  entry("e3", at(-1, 9, 0), { status: "no_voice", polished_text: "", transcript_native: "" }),
  entry("e4", at(-2, 9, 0), { tone: "casual", prompt_template: "y".repeat(180) }),
];

async function openHistory(ctx, extra = {}, failures = {}) {
  const o = await ctx.open("main", {
    init: fakeShell,
    initArg: { ...signedIn({ history_list: ENTRIES, history_delete: null, history_clear: null, ...extra }), failures },
    beforeLoad: async (context) => {
      await context.clock.install({ time: NOON });
      await context.clock.pauseAt(NOON);
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    },
  });
  await o.page.clock.resume();
  await o.page.getByRole("button", { name: "History", exact: true }).click();
  await o.page.waitForSelector(".history", { timeout: 5000 });
  return o;
}
const titles = (page) => page.locator(".history-group-title").allTextContents();
const cardTexts = (page) => page.locator(".history-card").allTextContents();

export const tests = [
  {
    name: "history: entries by day, newest first; no-voice and typed entries; search across texts and codes",
    async run(ctx) {
      const { page, errors } = await openHistory(ctx);
      await page.waitForSelector(".history-card", { timeout: 5000 });
      assert.deepEqual(await titles(page), ["Today", "Yesterday", "Mon, Jan 6, 2025"]);
      assert.deepEqual(await cardTexts(page), ["Polished e1.", "Typed", "No voice found in recording", "Polished e4."]);
      assert.equal(await page.locator(".history-card--novoice button").isDisabled(), true);
      await ctx.shot(page, "history");
      const search = page.getByLabel("Search history");
      for (const [q, ids] of [
        ["typed", 1],
        ["hi-in", 1],
        ["no voice", 1],
        ["  HEARD E4 ", 1],
        ["dictation", 3],
      ]) {
        await search.fill(q);
        assert.equal(await page.locator(".history-card").count(), ids, q);
      }
      await search.fill("  nothing like it ");
      assert.equal(await page.locator(".history .modes-empty").textContent(), "No matches for “nothing like it”.");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "history: an open card switches versions, copies the chosen one, and shows its details",
    async run(ctx) {
      const { page } = await openHistory(ctx);
      await page.locator(".history-card", { hasText: "Typed" }).locator("button").click();
      assert.equal(await page.locator(".history-card-text").textContent(), "—");
      await page.getByRole("tab", { name: "Original" }).click();
      assert.equal(await page.locator(".history-card-text").textContent(), "heard e2");
      await page.getByRole("button", { name: "Copy" }).click();
      await page.waitForSelector('[title="Copied"]', { timeout: 5000 });
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "heard e2");
      await page.clock.fastForward(1600);
      await page.waitForSelector('[title="Copy"]', { timeout: 5000 });
      await page.getByRole("button", { name: "Info" }).click();
      assert.deepEqual(await page.locator(".history-meta-label").allTextContents(), ["Source"], "a typed entry has no language or tone");
      await page.getByRole("button", { name: "Close", exact: true }).click();

      await page.locator(".history-card", { hasText: "Polished e1." }).locator("button").click();
      await page.getByRole("button", { name: "Info" }).click();
      assert.equal(await page.locator(".history-drawer-title").textContent(), "Jan 8, 2025, 12:01 AM");
      assert.deepEqual(await page.locator(".history-meta-value").allTextContents(), ["Speech", "Hindi", "Professional"]);
      assert.equal(await page.locator(".history-instructions p").textContent(), `${"x".repeat(180)}…`);
      await page.getByRole("button", { name: "Show more" }).click();
      assert.equal(await page.locator(".history-instructions p").textContent(), "x".repeat(181));
      await ctx.shot(page, "history-drawer");
      await page.getByRole("button", { name: "Close info" }).click({ position: { x: 10, y: 10 } });
      await page.locator(".history-card", { hasText: "Polished e4." }).locator("button").click();
      await page.getByRole("button", { name: "Info" }).click();
      assert.equal(await page.locator(".history-show-more").count(), 0, "180 characters show whole");
    },
  },
  {
    name: "history: delete asks first and removes the entry; a refused delete keeps the dialog; clear all empties the page",
    async run(ctx) {
      const { page } = await openHistory(ctx, {}, {});
      await page.locator(".history-card", { hasText: "Polished e4." }).locator("button").click();
      await fake.configure(page, { failures: { history_delete: "write /x/history.json: No space left on device" } });
      await page.getByRole("button", { name: "Delete" }).click();
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Delete recording");
      await page.locator(".confirm-dialog-btn--danger").click();
      await page.waitForSelector(".modes-status", { timeout: 5000 });
      assert.equal(await page.locator(".modes-status").textContent(), "write /x/history.json: No space left on device");
      assert.equal(await page.locator(".confirm-dialog-btn--danger").isEnabled(), true);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".confirm-dialog").count(), 1, "Escape does not close it");
      await fake.configure(page, { failures: {} });
      await page.locator(".confirm-dialog-btn--danger").click();
      await page.waitForSelector(".confirm-dialog", { state: "detached", timeout: 5000 });
      assert.equal(await page.locator(".history-card").count(), 3);
      assert.deepEqual((await fake.log(page)).filter((c) => c.name === "history_delete").map((c) => c.args), [{ id: "e4" }, { id: "e4" }]);

      await page.getByRole("button", { name: "Clear all" }).click();
      assert.equal(await page.locator(".confirm-dialog-title").textContent(), "Clear all history");
      await ctx.shot(page, "history-clear");
      await page.locator(".confirm-dialog-btn--danger").click();
      await page.waitForSelector(".confirm-dialog", { state: "detached", timeout: 5000 });
      assert.equal(await page.locator(".history .modes-empty").textContent(), "No recordings yet. Dictate something to see it here.");
      assert.equal(await page.getByRole("button", { name: "Clear all" }).isDisabled(), true);
    },
  },
  {
    name: "history: the list reloads when the tab is shown and on focus, one request at a time",
    async run(ctx) {
      const { page } = await openHistory(ctx, {});
      await page.waitForSelector(".history-card", { timeout: 5000 });
      await fake.configure(page, { hold: ["history_list"] });
      const count = async () => (await fake.invoked(page)).filter((n) => n === "history_list").length;
      const before = await count();
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await fake.settled(page);
      assert.equal(await count(), before + 1);
      await fake.release(page, "history_list", { value: ENTRIES.slice(0, 1) });
      await page.waitForFunction(() => document.querySelectorAll(".history-card").length === 1, null, { timeout: 5000 });
      // Away on another tab, focus does nothing; coming back loads.
      await fake.configure(page, { hold: [] });
      await page.getByRole("button", { name: "Modes", exact: true }).click();
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await fake.settled(page);
      assert.equal(await count(), before + 1);
      await page.getByRole("button", { name: "History", exact: true }).click();
      await page.waitForFunction(() => document.querySelectorAll(".history-card").length === 4, null, { timeout: 5000 });
    },
  },
];
