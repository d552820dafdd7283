import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import { join } from "node:path";
import { fakeShell, fake } from "./fake-shell.mjs";

const toastFiles = (requests) => requests.filter((p) => p.startsWith("/assets/ToastWindow-"));
const previewFiles = (requests) => requests.filter((p) => p.startsWith("/assets/Preview-"));

// What each view does when it is drawn, as seen from the page interface and the DOM.
const VIEWS = {
  capsule: async (page) => page.waitForSelector(".overlay-root > .capsule", { timeout: 5000 }),
  toast: async (page) => fake.invokedTimes(page, "toast_take_pending"),
  preview: async (page) => {
    await fake.listening(page, "preview:state");
    await fake.invokedTimes(page, "preview_get_state");
  },
  update: async (page) => {
    await fake.listening(page, "update-dialog:state");
    await fake.invokedTimes(page, "update_dialog_state");
  },
  settings: async (page) => page.waitForSelector(".app-titlebar-drag[data-voxkite-drag-region]", { timeout: 5000 }),
};

const ROUTES = [
  ["overlay", "capsule"],
  ["toast", "toast"],
  ["preview", "preview"],
  ["update-dialog", "update"],
  ["main", "settings"],
  ["Overlay", "settings"],
  ["TOAST", "settings"],
  ["update_dialog", "settings"],
  ["", "settings"],
];

const ANSWERS = { toast_take_pending: null, update_dialog_state: null, preview_get_state: { state: "idle" } };

async function settled(page) {
  // Any view's first calls have gone out by two frames after it drew.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export const tests = [
  ...ROUTES.map(([label, view]) => ({
    name: `the label ${JSON.stringify(label)} draws the ${view} view and fetches only its files`,
    async run({ open }) {
      const { page, requests, errors } = await open(label, { init: fakeShell, initArg: { answers: ANSWERS } });
      await VIEWS[view](page);
      await settled(page);
      const invoked = await fake.invoked(page);
      const log = await fake.log(page);
      const listened = log.filter((c) => c.op === "listen").map((c) => c.event);
      const expected = {
        capsule: { invoked: [], listened: ["capsule:phase"] },
        toast: { invoked: ["toast_take_pending"], listened: ["toast:show"] },
        preview: { invoked: ["preview_get_state"], listened: ["preview:state"] },
        update: { invoked: ["update_dialog_state"], listened: ["update-dialog:state"] },
      }[view];
      if (view === "settings") {
        // The settings window asks for its own things only, never a small window's.
        const small = /^(toast_|preview_|update_)/;
        assert.deepEqual(invoked.filter((n) => small.test(n)), []);
        assert.ok(listened.includes("settings:show-notice"), `${listened}`);
        assert.deepEqual(listened.filter((e) => ["capsule:phase", "toast:show", "preview:state", "update-dialog:state"].includes(e)), []);
      } else {
        assert.deepEqual({ invoked, listened }, expected);
      }
      assert.equal(await page.locator(".app-titlebar-drag").count(), view === "settings" ? 1 : 0);
      assert.equal(await page.locator(".overlay-root").count(), view === "capsule" ? 1 : 0);
      assert.equal(toastFiles(requests).length, view === "toast" ? 2 : 0, `${requests}`);
      assert.equal(previewFiles(requests).length, view === "preview" ? 2 : 0, `${requests}`);
      assert.deepEqual(errors, []);
    },
  })),
  {
    name: "the settings window fills with the page background and its drag strip is 30 px high",
    async run({ open }) {
      const { page } = await open("main", { init: fakeShell });
      await VIEWS.settings(page);
      const look = await page.evaluate(() => {
        const bg = (el) => getComputedStyle(el).backgroundColor;
        const strip = document.querySelector(".app-titlebar-drag").getBoundingClientRect();
        return {
          html: bg(document.documentElement),
          body: bg(document.body),
          root: bg(document.getElementById("root")),
          strip: [strip.top, strip.height, strip.width],
          scroll: getComputedStyle(document.body).overflow,
          font: getComputedStyle(document.documentElement).fontSize,
        };
      });
      assert.deepEqual(look, {
        html: "rgb(28, 26, 26)",
        body: "rgb(28, 26, 26)",
        root: "rgb(28, 26, 26)",
        strip: [0, 30, 880],
        scroll: "hidden",
        font: "13px",
      });
    },
  },
  ...["overlay", "toast", "preview", "update-dialog"].map((label) => ({
    name: `the ${label} window shows nothing outside its panel`,
    async run({ open }) {
      const { page } = await open(label, { init: fakeShell, initArg: { answers: ANSWERS } });
      await page.waitForFunction(() => document.documentElement.classList.contains("small-window"), null, {
        timeout: 5000,
      });
      const look = await page.evaluate(() =>
        [document.documentElement, document.body, document.getElementById("root")].map((el) => {
          const s = getComputedStyle(el);
          return [s.backgroundColor, s.margin, s.padding, s.overflow];
        }),
      );
      for (const l of look) assert.deepEqual(l, ["rgba(0, 0, 0, 0)", "0px", "0px", "hidden"]);
    },
  })),
  ...["main", "overlay", "toast", "preview", "update-dialog"].map((label) => ({
    name: `a right-click in the ${label} window opens no menu, in a text field neither`,
    async run({ open }) {
      const { page } = await open(label, { init: fakeShell, initArg: { answers: ANSWERS } });
      await settled(page);
      // A listener on the window's bubbling phase runs last and sees the outcome.
      await page.evaluate(() => {
        window.__menus = [];
        window.addEventListener("contextmenu", (e) => window.__menus.push(e.defaultPrevented));
        const input = document.createElement("input");
        input.id = "probe";
        input.style.cssText = "position:fixed;left:0;top:0;width:40px;height:10px";
        document.body.append(input);
      });
      await page.mouse.click(5, 5, { button: "right" });
      const { width, height } = page.viewportSize();
      await page.mouse.click(width - 2, height - 2, { button: "right" });
      await page.mouse.click(width / 2, height / 2, { button: "right" });
      const prevented = await page.evaluate(() => window.__menus);
      assert.deepEqual(prevented, [true, true, true]);
    },
  })),
  {
    name: "a view loaded on demand waits for its stylesheet and shows nothing until both are ready",
    async run({ open }) {
      let releaseCss;
      const cssHeld = new Promise((r) => (releaseCss = r));
      const { page, requests } = await open("toast", {
        init: fakeShell,
        initArg: { answers: { toast_take_pending: "Copied to clipboard" } },
        beforeLoad: (context) =>
          context.route(/\/assets\/ToastWindow-[0-9a-f]{8}\.css$/, async (route) => {
            await cssHeld;
            await route.fallback();
          }),
      });
      await page.waitForFunction(() => document.querySelector('link[rel="stylesheet"][href*="ToastWindow-"]'), null, {
        timeout: 5000,
      });
      await settled(page);
      assert.deepEqual(toastFiles(requests), [], "the script is not fetched while its stylesheet loads");
      assert.equal(await page.evaluate(() => document.getElementById("root").innerHTML), "");
      assert.deepEqual(await fake.invoked(page), []);
      releaseCss();
      await page.waitForSelector(".toast-pill", { timeout: 5000 });
      const files = toastFiles(requests);
      assert.equal(files.length, 2);
      assert.match(files[0], /\.css$/);
      assert.match(files[1], /\.js$/);
      // The panel is drawn with its own stylesheet in force.
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".toast-pill")).paddingLeft), "22px");
    },
  },
  ...[
    ["toast", /ToastWindow-[0-9a-f]{8}\.css$/],
    ["toast", /ToastWindow-[0-9a-f]{8}\.js$/],
    ["preview", /Preview-[0-9a-f]{8}\.css$/],
    ["preview", /Preview-[0-9a-f]{8}\.js$/],
  ].map(([label, file]) => ({
    name: `the ${label} window stays empty when ${String(file).includes("css") ? "its stylesheet" : "its script"} cannot be loaded`,
    async run({ open }) {
      let failed = false;
      const { page, errors } = await open(label, {
        init: fakeShell,
        initArg: { answers: { toast_take_pending: "x", preview_get_state: { state: "transcribing" } } },
        beforeLoad: (context) =>
          context.route(file, (route) => {
            failed = true;
            return route.abort();
          }),
      });
      await page.waitForFunction(() => document.querySelector('link[rel="stylesheet"][href*="ToastWindow-"], link[rel="stylesheet"][href*="Preview-"]'), null, { timeout: 5000 });
      for (let i = 0; i < 5; i++) await settled(page);
      assert.ok(failed);
      assert.equal(await page.evaluate(() => document.getElementById("root").innerHTML), "");
      assert.deepEqual(await fake.invoked(page), []);
      assert.deepEqual(errors, []);
    },
  })),
  {
    name: "the stored page is exactly ten files and the on-demand views take the shared names from the main script",
    async run({ dist }) {
      const files = [
        ...(await readdir(dist)).filter((f) => f !== "assets"),
        ...(await readdir(join(dist, "assets"))).map((f) => `assets/${f}`),
      ].sort();
      const shapes = [
        /^128x128@2x-[0-9a-f]{8}\.png$/,
        /^Preview-[0-9a-f]{8}\.css$/,
        /^Preview-[0-9a-f]{8}\.js$/,
        /^ToastWindow-[0-9a-f]{8}\.css$/,
        /^ToastWindow-[0-9a-f]{8}\.js$/,
        /^index-[0-9a-f]{8}\.css$/,
        /^index-[0-9a-f]{8}\.js$/,
      ];
      const assets = files.filter((f) => f.startsWith("assets/")).map((f) => f.slice(7));
      assert.equal(assets.length, shapes.length, assets.join(" "));
      for (const re of shapes) assert.equal(assets.filter((f) => re.test(f)).length, 1, `${re} in ${assets}`);
      assert.deepEqual(files.filter((f) => !f.startsWith("assets/")), ["index.html", "voxkite.svg", "wave.svg"]);

      const { readFile } = await import("node:fs/promises");
      const main = assets.find((f) => /^index-.*\.js$/.test(f));
      for (const [chunk, name] of [["ToastWindow", "toast:show"], ["Preview", "preview:state"]]) {
        const code = await readFile(join(dist, "assets", assets.find((f) => f.startsWith(chunk) && f.endsWith(".js"))), "utf8");
        assert.ok(code.includes(`from"./${main}"`) || code.includes(`from "./${main}"`), `${chunk} imports the main script`);
        assert.ok(!code.includes(name), `${chunk} holds no copy of ${name}`);
        assert.ok(!code.includes("__VOXKITE__"), `${chunk} reaches the shell only through the main script`);
      }
      const mainCode = await readFile(join(dist, "assets", main), "utf8");
      for (const name of ["toast:show", "preview:state", "capsule:phase", "update-dialog:state"])
        assert.equal(mainCode.split(name).length - 1, 1, name);
    },
  },
];
