import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { signedIn } from "./settings-fixture.mjs";

const mode = (id, name, extra = {}) => ({
  id,
  name,
  kind: "custom",
  catalog_slug: "",
  stt_provider: "",
  stt_model: "",
  language: "auto",
  output_mode: "same_language",
  llm_provider: "",
  llm_model: "",
  temperature: 0,
  max_tokens: 0,
  prompt_template: "",
  tone: "professional",
  ...extra,
});
const VIEW = {
  profiles: [mode("p1", "Default"), mode("p2", "Email", { kind: "system", catalog_slug: "email", tone: "casual" })],
  active_profile_id: "p1",
};
const CATALOG = [
  { id: 2, slug: "slack", name: "Slack", description: "Short and casual", default_tone: "casual", prompt_template: "Make it short.", sort_order: 2 },
  { id: 1, slug: "email", name: "Email", description: "A tidy e-mail", default_tone: "professional", prompt_template: "Write an e-mail.", sort_order: 1 },
];

async function openModes(ctx, extra = {}, options = {}) {
  const o = await ctx.open("main", {
    init: fakeShell,
    initArg: signedIn({ get_profiles: VIEW, fetch_mode_catalog: CATALOG, ...extra }),
    ...options,
  });
  await o.page.waitForSelector(".modes-editor", { timeout: 5000 });
  return o;
}
const args = async (page, name) => (await fake.log(page)).filter((c) => c.op === "invoke" && c.name === name).map((c) => c.args);
const noticeText = (page) => page.locator(".save-notice-text").textContent({ timeout: 5000 });

// The words of the page's visible text that the layout split across two lines
// (a break after a hyphen or a slash is a break between words).
function wordsBrokenInside(selector) {
  const broken = [];
  const root = document.querySelector(selector);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || el.closest("option, select, textarea") || el.getClientRects().length === 0) continue;
    for (const m of node.data.matchAll(/[^\s\-\/\u2013\u2014]+/g)) {
      const range = document.createRange();
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1) broken.push(m[0]);
    }
  }
  return broken;
}

// What makes two drop-downs look alike: the page draws both, at one height, in one frame and type.
function dropDownLook(selector) {
  const el = document.querySelector(selector);
  const c = getComputedStyle(el);
  return {
    appearance: c.appearance,
    height: Math.round(el.getBoundingClientRect().height),
    border: `${c.borderTopWidth} ${c.borderTopStyle} ${c.borderTopColor}`,
    radius: c.borderTopLeftRadius,
    background: c.backgroundColor,
    font: `${c.fontSize} ${c.fontFamily}`,
    color: c.color,
  };
}

export const tests = [
  {
    name: "modes: labels wrap between words only, and the tone and language drop-downs look alike, at every window size",
    async run(ctx) {
      for (const [width, height] of [[720, 520], [800, 600], [880, 640], [960, 600], [1280, 720]]) {
        const size = `${width}x${height}`;
        const { page, errors } = await openModes(ctx, {}, { viewport: { width, height } });
        assert.deepEqual(await page.evaluate(wordsBrokenInside, ".modes"), [], `${size}: words broken inside`);
        const language = await page.evaluate(dropDownLook, ".language-select-trigger");
        const tone = await page.evaluate(dropDownLook, 'select[aria-label="Tone"]');
        assert.equal(tone.appearance, "none", `${size}: the tone drop-down is drawn by the system`);
        assert.deepEqual({ ...tone, appearance: "" }, { ...language, appearance: "" }, size);
        await ctx.shot(page, `modes-${size}`);
        assert.deepEqual(errors, []);
      }
    },
  },
  {
    name: "modes: the list marks the active mode; a catalog mode with blank instructions shows the catalog's",
    async run(ctx) {
      const { page, errors } = await openModes(ctx);
      assert.deepEqual(await page.locator(".modes-item").allTextContents(), ["DefaultActive", "Email"]);
      assert.equal(await page.getByLabel("Profile name").inputValue(), "Default");
      assert.equal(await page.locator(".language-select-value").textContent(), "Automatic");
      assert.equal(await page.locator(".settings-row-description").first().textContent(), "If the text comes out in the wrong language, pick the language you spoke.");
      await page.locator(".modes-item", { hasText: "Email" }).click();
      await page.waitForFunction(() => document.querySelector(".modes-prompt")?.value === "Write an e-mail.", null, { timeout: 5000 });
      assert.equal(await page.locator(".system-mode-info").count(), 1);
      assert.equal(await page.getByLabel("Tone").inputValue(), "casual");
      await ctx.shot(page, "modes");
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "modes: a new mode from the menu gets a free name, shows as unsaved and is created with the catalog's values",
    async run(ctx) {
      const created = { profiles: [...VIEW.profiles, mode("p3", "Slack", { kind: "system", catalog_slug: "slack", prompt_template: "Make it short.", tone: "casual" })], active_profile_id: "p1" };
      const { page } = await openModes(ctx, { save_profile: created });
      await page.getByRole("button", { name: "Add mode" }).click();
      await page.waitForSelector(".mode-menu", { timeout: 5000 });
      assert.deepEqual(await page.locator(".mode-menu-item-name").allTextContents(), ["Custom mode", "Email", "Slack"]);
      await ctx.shot(page, "modes-menu");
      // Keys: down twice reaches Slack; Enter chooses it.
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.waitForSelector(".mode-menu", { state: "detached", timeout: 5000 });
      assert.equal(await page.locator(".modes-item[disabled]").textContent(), "Slack (unsaved)");
      assert.deepEqual(await page.locator(".modes-actions button").allTextContents(), ["Create profile", "Duplicate"]);
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Profile name", null, { timeout: 5000 });
      await page.getByRole("button", { name: "Create profile" }).click();
      assert.equal(await noticeText(page), "Profile created successfully");
      const [{ profile }] = await args(page, "save_profile");
      assert.deepEqual(
        [profile.id, profile.name, profile.kind, profile.catalog_slug, profile.prompt_template, profile.tone, profile.language, profile.llm_model],
        ["", "Slack", "system", "slack", "Make it short.", "casual", "auto", "gpt-4.1"],
      );
      assert.equal(await page.getByLabel("Profile name").inputValue(), "Slack");
      assert.equal(await page.locator(".modes-item.is-selected").textContent(), "Slack");
    },
  },
  {
    name: "modes: the page's name checks send nothing; a name taken in another case is refused, the own name is fine",
    async run(ctx) {
      const { page } = await openModes(ctx, { save_profile: VIEW });
      const name = page.getByLabel("Profile name");
      for (const [typed, sentence] of [
        ["   ", "Profile name cannot be empty."],
        [" email ", "A profile with this name already exists."],
      ]) {
        await name.fill(typed);
        await page.getByRole("button", { name: "Save profile" }).click();
        assert.equal(await noticeText(page), sentence);
      }
      assert.deepEqual(await args(page, "save_profile"), []);
      await name.fill("  Default  ");
      await page.getByRole("button", { name: "Save profile" }).click();
      assert.equal(await noticeText(page), "Profile saved successfully");
      assert.equal((await args(page, "save_profile"))[0].profile.name, "Default");
    },
  },
  {
    name: "modes: a name or instructions cut at their limit in the middle of an emoji still save",
    async run(ctx) {
      const grin = "\u{1F600}";
      const long = mode("p3", `${"x".repeat(49)}${grin}y`, { prompt_template: `${"t".repeat(9_999)}${grin}` });
      const view = { profiles: [mode("p1", "Default"), long], active_profile_id: "p3" };
      const { page } = await openModes(ctx, { get_profiles: view, save_profile: view });
      assert.equal(await page.getByLabel("Profile name").inputValue(), "x".repeat(49));
      await page.getByRole("button", { name: "Save profile" }).click();
      assert.equal(await noticeText(page), "Profile saved successfully");
      const [sent] = await args(page, "save_profile");
      assert.deepEqual([sent.profile.name, sent.profile.prompt_template.length], ["x".repeat(49), 9_999]);
    },
  },
  {
    name: "modes: duplicate, set active and the core's refusals; delete asks first and the last mode cannot go",
    async run(ctx) {
      const { page } = await openModes(ctx, {
        set_active_profile: { ...VIEW, active_profile_id: "p2" },
        delete_profile: { profiles: [VIEW.profiles[0]], active_profile_id: "p1" },
      });
      await page.getByRole("button", { name: "Duplicate" }).click();
      assert.equal(await page.getByLabel("Profile name").inputValue(), "Default Two");
      await page.locator(".modes-item", { hasText: "Email" }).click();
      await page.getByLabel("Profile name").fill("Edited");
      await page.getByRole("button", { name: "Set active" }).click();
      assert.equal(await noticeText(page), "Active profile updated");
      assert.equal(await page.getByLabel("Profile name").inputValue(), "Email", "the stored mode replaces the edits");
      assert.deepEqual(await args(page, "set_active_profile"), [{ id: "p2" }]);

      await page.getByRole("button", { name: "Delete" }).click();
      await page.waitForSelector(".confirm-dialog", { timeout: 5000 });
      assert.equal(await page.locator(".confirm-dialog-body").textContent(), "This will permanently delete the Email profile.");
      await ctx.shot(page, "modes-delete");
      await page.keyboard.press("Escape");
      await page.waitForSelector(".confirm-dialog", { state: "detached", timeout: 5000 });
      await page.getByRole("button", { name: "Delete" }).click();
      await page.locator(".confirm-dialog-btn--danger").click();
      assert.equal(await noticeText(page), "Profile deleted successfully");
      assert.deepEqual(await args(page, "delete_profile"), [{ id: "p2" }]);
      assert.equal(await page.getByRole("button", { name: "Delete" }).isDisabled(), true);
      await page.getByRole("button", { name: "Delete" }).hover({ force: true });
      await page.waitForSelector(".hover-tooltip.is-placed", { timeout: 5000 });
      assert.equal(await page.locator(".hover-tooltip").textContent(), "Cannot delete the last profile.");

      await fake.configure(page, { failures: { set_active_profile: "Unknown profile." } });
      await page.getByRole("button", { name: "Duplicate" }).click();
      assert.equal(await page.locator(".modes-actions button", { hasText: "Set active" }).count(), 0);
    },
  },
  {
    name: "modes: the catalog's failure is shown in the menu, which still offers a custom mode; a sync drops a new mode",
    async run(ctx) {
      const failing = await ctx.open("main", {
        init: fakeShell,
        initArg: { ...signedIn({ get_profiles: VIEW }), failures: { fetch_mode_catalog: "Failed to fetch mode catalog: Service unavailable" } },
      });
      const p = failing.page;
      await p.waitForSelector(".modes-editor", { timeout: 5000 });
      await p.getByRole("button", { name: "Add mode" }).click();
      await p.waitForSelector(".mode-menu-status-error", { timeout: 5000 });
      assert.equal(await p.locator(".mode-menu-status-error").textContent(), "Could not load templates");
      await p.keyboard.press(" ");
      assert.equal(await p.getByLabel("Profile name").inputValue(), "Custom");
      await fake.listening(p, "config:synced");
      await fake.emit(p, "config:synced", null);
      await p.waitForFunction(() => document.querySelector('[aria-label="Profile name"]')?.value === "Default", null, { timeout: 5000 });
      assert.equal(await p.locator(".modes-item[disabled]").count(), 0);
    },
  },
  {
    name: "modes: the language picker searches, wraps with the keys and opens upward near the bottom edge",
    async run(ctx) {
      const { page } = await openModes(ctx, { save_profile: VIEW }, { viewport: { width: 880, height: 640 } });
      const trigger = page.locator(".language-select-trigger");
      await trigger.click();
      await page.waitForSelector(".language-select-popup", { timeout: 5000 });
      await page.keyboard.type("hind");
      assert.deepEqual(await page.locator(".language-select-option-label").allTextContents(), ["Hindi"]);
      await page.keyboard.press("Enter");
      assert.equal(await trigger.textContent(), "Hindi");
      await trigger.click();
      await page.keyboard.type("zzz");
      assert.equal(await page.locator(".language-select-empty").textContent(), "No matching language");
      await page.keyboard.press("Enter");
      assert.equal(await trigger.textContent(), "Hindi");
      // With the window's bottom edge just below it, the list opens upward.
      const box = await trigger.boundingBox();
      await page.setViewportSize({ width: 880, height: Math.round(box.y + box.height + 100) });
      await trigger.click();
      await page.waitForSelector(".language-select-popup", { timeout: 5000 });
      const [tr, pop] = await page.evaluate(() =>
        [".language-select-trigger", ".language-select-popup"].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()),
      );
      assert.ok(Math.abs(pop.bottom - (tr.top - 6)) < 1, `${JSON.stringify({ tr, pop })}`);
      assert.equal(Math.round(pop.height), Math.round(Math.max(120, Math.min(288, tr.top - 16))));
      await ctx.shot(page, "modes-language");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Save profile" }).click();
      await fake.invokedTimes(page, "save_profile");
      assert.equal((await args(page, "save_profile"))[0].profile.language, "hi-IN");
    },
  },
];
