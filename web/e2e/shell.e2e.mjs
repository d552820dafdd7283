import assert from "node:assert/strict";

export const tests = [
  {
    name: "the HTML shell paints dark before any view, titled VoxKite",
    async run({ open }) {
      const { page, errors } = await open("main");
      assert.equal(await page.title(), "VoxKite");
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, "rgb(28, 26, 26)");
      const color = await page.evaluate(() => getComputedStyle(document.body).color);
      assert.equal(color, "rgb(243, 243, 243)");
      assert.equal(await page.locator("body > #root").count(), 1);
      assert.deepEqual(errors, []);
    },
  },
  {
    name: "the main script is a module and the page works without the font service",
    async run({ open }) {
      const { page, requests, errors } = await open("main");
      const type = await page.evaluate(() => document.querySelector("script[src]")?.getAttribute("type"));
      assert.equal(type, "module");
      assert.ok(requests.some((p) => /^\/assets\/index-[0-9a-f]{8}\.js$/.test(p)), `requests: ${requests}`);
      const fonts = await page.evaluate(() =>
        [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.href).filter((h) => h.includes("Poppins")));
      assert.equal(fonts.length, 1);
      assert.deepEqual(errors, []);
    },
  },
];
