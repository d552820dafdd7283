import assert from "node:assert/strict";
import { fakeShell, fake } from "./fake-shell.mjs";
import { SESSION, signedIn, signedOut } from "./settings-fixture.mjs";

const open = (ctx, tables, options = {}) => ctx.open("main", { init: fakeShell, initArg: tables, ...options });

export const tests = [
  {
    name: "settings frame: signed in, the layout shows the navigation, the account entry and the microphone",
    async run(ctx) {
      const { page, errors } = await open(ctx, signedIn());
      await page.waitForSelector(".app-nav", { timeout: 5000 });
      await page.waitForFunction(() => document.querySelector(".app-mic-label-text")?.textContent === "USB Mic (Default)");
      const look = await page.evaluate(() => ({
        items: [...document.querySelectorAll(".app-nav-item")].map((b) => [b.textContent, b.getAttribute("aria-current")]),
        chip: document.querySelector(".app-nav-chip")?.textContent,
        nav: document.querySelector(".app-nav").getBoundingClientRect().width,
        mic: document.querySelector(".app-mic-label").getAttribute("aria-label"),
      }));
      assert.deepEqual(look, {
        items: [
          ["Modes", "page"],
          ["Configuration", null],
          ["History", null],
        ],
        chip: "ALAda Lovelace",
        nav: 176,
        mic: "Microphone: USB Mic (Default). Open Configuration to change.",
      });
      await ctx.shot(page, "settings-layout");
      assert.deepEqual(errors, []);
    },
  },

  {
    name: "settings frame: the sidebar collapses to 64 px; labels, logo and name go, the items still work",
    async run(ctx) {
      const { page } = await open(ctx, signedIn());
      const toggle = page.getByRole("button", { name: "Collapse sidebar" });
      assert.equal(await toggle.getAttribute("aria-expanded"), "true");
      await toggle.click();
      await page.getByRole("button", { name: "Expand sidebar" }).waitFor({ timeout: 5000 });
      await page.waitForFunction(() => document.querySelector(".app-nav").getBoundingClientRect().width === 64, null, { timeout: 5000 });
      const look = await page.evaluate(() => ({
        labels: document.querySelectorAll(".app-nav-item-label").length,
        logo: document.querySelectorAll(".app-nav .brand-logo").length,
        chipName: document.querySelectorAll(".app-nav-chip-name").length,
        chipLabel: document.querySelector(".app-nav-chip").getAttribute("aria-label"),
      }));
      assert.deepEqual(look, { labels: 0, logo: 0, chipName: 0, chipLabel: SESSION.email });
      await page.getByRole("button", { name: "History", exact: true }).click();
      assert.equal(await page.locator(".app-nav-item.is-active").getAttribute("aria-label"), "History");
      await ctx.shot(page, "settings-collapsed");
    },
  },
  {
    name: "settings frame: the toggle's tooltip waits 80 ms; a pass-through shows nothing; the mic label opens Configuration",
    async run(ctx) {
      const { page } = await open(ctx, signedIn(), { beforeLoad: (context) => context.clock.install() });
      await page.waitForSelector(".app-nav-toggle", { timeout: 5000 });
      // Only the test moves the clock from here on.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
      const box = await page.locator(".app-nav-toggle").boundingBox();
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.clock.fastForward(50);
      await page.mouse.move(400, 400);
      await page.clock.fastForward(200);
      assert.equal(await page.locator(".hover-tooltip").count(), 0);
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.clock.fastForward(100);
      await page.waitForSelector(".hover-tooltip.is-placed", { timeout: 5000 });
      assert.equal(await page.locator(".hover-tooltip").textContent(), "Collapse sidebar");
      // The top bar drags the window, but not from the toggle or the label.
      await fake.clear(page);
      await page.mouse.down();
      await page.mouse.up();
      const bar = await page.locator(".app-content-top").boundingBox();
      await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      const drags = (await fake.log(page)).filter((c) => c.op === "window" && c.name === "startDragging").length;
      assert.equal(drags, 1);
      await page.locator(".app-mic-label").click();
      assert.equal(await page.locator(".app-nav-item.is-active").getAttribute("aria-label"), "Configuration");
    },
  },
  {
    name: "settings frame: a sign-in notice while the layout shows is dropped; another account starts a fresh layout",
    async run(ctx) {
      const { page } = await open(ctx, signedIn());
      await page.getByRole("button", { name: "History", exact: true }).click();
      await fake.listening(page, "settings:show-notice");
      await fake.emit(page, "settings:show-notice", { kind: "auth", message: "Sign in to use VoxKite." });
      await fake.settled(page);
      assert.equal(await page.locator(".save-notice").count(), 0);
      // Another account signs in elsewhere and the session is checked again.
      await fake.configure(page, signedIn({ auth_try_restore: { ...SESSION, email: "bob@example.com", user_id: "u-2" } }));
      await fake.emit(page, "auth:session-revoked", null);
      await page.waitForFunction(() => document.querySelector(".app-nav-chip-name")?.textContent === "Bob", null, { timeout: 5000 });
      assert.equal(await page.locator(".app-nav-item.is-active").textContent(), "Modes");
      assert.deepEqual(await page.locator(".app-tab").evaluateAll((t) => t.map((e) => e.dataset.page)), ["modes"]);
    },
  },
];
