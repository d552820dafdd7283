import assert from "node:assert/strict";
import { fakeShell } from "./fake-shell.mjs";

const SYSTEM_UI = '-apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif';

// Each token as a browser computes it when used for a property of its kind.
const TOKENS = [
  ["--bg-0", "color", "rgb(20, 19, 19)"],
  ["--bg-1", "color", "rgb(28, 26, 26)"],
  ["--bg-2", "color", "rgb(38, 35, 35)"],
  ["--bg-3", "color", "rgb(50, 46, 46)"],
  ["--paper", "color", "rgb(243, 243, 243)"],
  ["--paper-85", "color", "rgba(243, 243, 243, 0.85)"],
  ["--paper-70", "color", "rgba(243, 243, 243, 0.7)"],
  ["--paper-55", "color", "rgba(243, 243, 243, 0.55)"],
  ["--paper-40", "color", "rgba(243, 243, 243, 0.4)"],
  ["--paper-25", "color", "rgba(243, 243, 243, 0.25)"],
  ["--line", "color", "rgba(243, 243, 243, 0.12)"],
  ["--line-strong", "color", "rgba(243, 243, 243, 0.22)"],
  ["--red", "color", "rgb(255, 59, 48)"],
  ["--red-hover", "color", "rgb(255, 90, 79)"],
  ["--red-dim", "color", "rgba(255, 59, 48, 0.14)"],
  ["--red-dim-strong", "color", "rgba(255, 59, 48, 0.26)"],
  ["--red-border", "color", "rgba(255, 59, 48, 0.55)"],
  ["--focus-ring", "color", "rgba(255, 59, 48, 0.45)"],
  ["--good", "color", "rgb(48, 209, 88)"],
  ["--warn", "color", "rgb(255, 159, 10)"],
  ["--danger", "color", "rgb(255, 69, 58)"],
  ["--info", "color", "rgb(100, 210, 255)"],
  ["--focus-glow", "box-shadow", "rgba(255, 59, 48, 0.14) 0px 0px 0px 3px"],
  ["--shadow-card", "box-shadow", "rgba(0, 0, 0, 0.3) 0px 1px 2px 0px"],
  ["--shadow-pop", "box-shadow", "rgba(0, 0, 0, 0.5) 0px 8px 26px 0px"],
  ["--r", "border-top-left-radius", "2px"],
  ["--titlebar-h", "height", "30px"],
  ["--font-display", "font-family", `Poppins, ${SYSTEM_UI}`],
  ["--font-body", "font-family", SYSTEM_UI],
  ["--font-mono", "font-family", "ui-monospace, SFMono-Regular, Menlo, monospace"],
];

// [markup, [user-select, cursor]]
const POINTERS = [
  ["<div>text</div>", ["none", "default"]],
  ["<input>", ["text", "text"]],
  ['<input type="text">', ["text", "text"]],
  ['<input type="email">', ["text", "text"]],
  ["<input disabled>", ["text", "default"]],
  ["<textarea></textarea>", ["text", "text"]],
  ["<textarea disabled></textarea>", ["text", "default"]],
  ['<div contenteditable="true">x</div>', ["text", "text"]],
  ["<button>b</button>", ["none", "pointer"]],
  ["<button disabled>b</button>", ["none", "default"]],
  ['<a href="#x">l</a>', ["none", "pointer"]],
  ['<input type="checkbox">', ["none", "pointer"]],
  ['<input type="radio">', ["none", "pointer"]],
  ['<input type="file">', ["none", "pointer"]],
  ["<select><option>o</option></select>", ["none", "pointer"]],
  ["<details><summary>s</summary></details>", ["none", "pointer"]],
  ...["button", "menuitem", "option", "tab", "link"].map((role) => [`<div role="${role}">r</div>`, ["none", "pointer"]]),
  ['<div role="button" aria-disabled="true">r</div>', ["none", "default"]],
];

export const tests = [
  {
    name: "theme: the design tokens on the document root",
    async run({ open }) {
      const { page } = await open("main", { init: fakeShell });
      await page.waitForSelector(".app-titlebar-drag", { timeout: 5000 });
      const got = await page.evaluate((tokens) => {
        const probe = document.createElement("div");
        document.body.append(probe);
        return tokens.map(([name, property]) => {
          probe.style.cssText = `${property}: var(${name})`;
          return [name, property, getComputedStyle(probe).getPropertyValue(property)];
        });
      }, TOKENS);
      assert.deepEqual(got, TOKENS);
    },
  },
  {
    name: "theme: root text, colour scheme and font rendering",
    async run({ open }) {
      const { page } = await open("main", { init: fakeShell });
      await page.waitForSelector(".app-titlebar-drag", { timeout: 5000 });
      const root = await page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return [s.fontFamily, s.fontSize, s.lineHeight, s.fontWeight, s.color, s.colorScheme, s.fontSynthesis, s.webkitFontSmoothing];
      });
      assert.deepEqual(root, [SYSTEM_UI, "13px", "17.55px", "400", "rgb(243, 243, 243)", "dark", "none", "antialiased"]);
    },
  },
  {
    name: "theme: only text fields select text; controls that act show the pointing hand",
    async run({ open }) {
      const { page } = await open("main", { init: fakeShell });
      await page.waitForSelector(".app-titlebar-drag", { timeout: 5000 });
      const got = await page.evaluate((cases) => {
        const host = document.createElement("div");
        document.getElementById("root").append(host);
        return cases.map(([markup]) => {
          host.innerHTML = markup;
          const el = host.querySelector("summary") ?? host.firstElementChild;
          const s = getComputedStyle(el);
          return [markup, [s.userSelect, s.cursor]];
        });
      }, POINTERS);
      assert.deepEqual(got, POINTERS);
    },
  },
];
