import assert from "node:assert/strict";

export const tests = [
  {
    name: "the HTML shell paints dark before any view, titled VoxKite",
    async run({ open }) {
      const { page, errors } = await open("main");
      assert.equal(await page.title(), "VoxKite");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      const colours = await page.evaluate(() =>
        [document.documentElement, document.body, document.getElementById("root")].map((e) => {
          const s = getComputedStyle(e);
          return [s.backgroundColor, s.color, s.marginTop, s.height === `${innerHeight}px`];
        }));
      for (const c of colours) assert.deepEqual(c, ["rgb(28, 26, 26)", "rgb(243, 243, 243)", "0px", true]);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "the body holds only the root element, mounted by React",
    async run({ open }) {
      const { page, errors } = await open("main");
      const body = await page.evaluate(() => [...document.body.children].map((e) => `${e.tagName}#${e.id}`));
      assert.deepEqual(body, ["DIV#root"]);
      // React marks the container it renders into; that shows the main script ran.
      await page.waitForFunction(() =>
        Object.keys(document.getElementById("root")).some((k) => k.startsWith("__reactContainer")));
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "the main script is a module and loads with its stylesheet, without the font service",
    async run({ open }) {
      const { page, requests, blocked, errors } = await open("main");
      const script = await page.evaluate(() => {
        const s = document.querySelector("script[src]");
        return { type: s?.getAttribute("type"), crossorigin: s?.getAttribute("crossorigin") };
      });
      assert.deepEqual(script, { type: "module", crossorigin: "" });
      assert.ok(requests.some((p) => /^\/assets\/index-[0-9a-f]{8}\.js$/.test(p)), `requests: ${requests}`);
      assert.ok(requests.some((p) => /^\/assets\/index-[0-9a-f]{8}\.css$/.test(p)), `requests: ${requests}`);
      // The font stylesheet was asked for and refused; the page still started.
      assert.ok(blocked.some((u) => u.includes("family=Poppins")), `blocked: ${blocked}`);
      const mainSheetLoaded = await page.evaluate(() =>
        [...document.styleSheets].some((s) => /\/assets\/index-[0-9a-f]{8}\.css$/.test(s.href ?? "")));
      assert.ok(mainSheetLoaded);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "an init script runs before the page's own script",
    async run({ open }) {
      const { page } = await open("toast", {
        init: ({ label }) => {
          window.__seen = { label, rootAtStart: document.getElementById("root") };
        },
      });
      assert.deepEqual(await page.evaluate(() => window.__seen), { label: "toast", rootAtStart: null });
    },
  },
];
