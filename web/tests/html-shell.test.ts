import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

// Builds the page as the program embeds it, with the font service pointed
// elsewhere, and reads the HTML shell and the file names the build chose.
const web = join(__dirname, "..");
const out = mkdtempSync(join(tmpdir(), "voxkite-page-"));
let html = "";
let assets: string[] = [];

beforeAll(async () => {
  process.env.VOXKITE_FONT_CSS_ORIGIN = "https://css.fonts.test/";
  process.env.VOXKITE_FONT_FILES_ORIGIN = "https://files.fonts.test";
  try {
    await build({ root: web, logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
  } finally {
    delete process.env.VOXKITE_FONT_CSS_ORIGIN;
    delete process.env.VOXKITE_FONT_FILES_ORIGIN;
  }
  html = readFileSync(join(out, "index.html"), "utf8");
  assets = readdirSync(join(out, "assets")).sort();
});
afterAll(() => rmSync(out, { recursive: true, force: true }));

// The elements of the document head in source order, as "tag attrs" lines.
function headElements(doc: string): string[] {
  const head = doc.slice(doc.indexOf("<head>"), doc.indexOf("</head>"));
  return [...head.matchAll(/<(meta|title|link|style|script)\b([^>]*)>/g)].map((m) =>
    `${m[1]} ${m[2].replace(/\s*\/$/, "").trim()}`.trim(),
  );
}

describe("the built HTML shell", () => {
  it("declares its parts in the order the first paint depends on", () => {
    const js = assets.find((a) => /^index-.*\.js$/.test(a));
    const css = assets.find((a) => /^index-.*\.css$/.test(a));
    expect(headElements(html)).toEqual([
      'meta charset="UTF-8"',
      'meta name="viewport" content="width=device-width, initial-scale=1.0"',
      "title",
      'link rel="icon" type="image/svg+xml" href="/voxkite.svg"',
      'link rel="preconnect" href="https://css.fonts.test"',
      'link rel="preconnect" href="https://files.fonts.test" crossorigin',
      'link rel="stylesheet" href="https://css.fonts.test/css2?family=Poppins:wght@500;600;700;800;900&display=swap"',
      "style",
      `script type="module" crossorigin src="/assets/${js}"`,
      `link rel="stylesheet" crossorigin href="/assets/${css}"`,
    ]);
    expect(html).toMatch(/^<!doctype html>\s*<html lang="en">/);
    expect(html).toContain("<title>VoxKite</title>");
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("paints dark inline before any stylesheet arrives", () => {
    const style = /<style>([^<]*)<\/style>/.exec(html)?.[1] ?? "";
    const [selectors, body] = style.split("{");
    expect(selectors.split(",").map((s) => s.trim())).toEqual(["html", "body", "#root"]);
    const props = Object.fromEntries(
      body.replace("}", "").split(";").filter(Boolean).map((d) => d.split(":").map((s) => s.trim())),
    );
    expect(props).toEqual({ margin: "0", height: "100%", background: "#1c1a1a", color: "#f3f3f3" });
  });

  it("names every built file with an 8-character content hash, the icon included", () => {
    // The main script and stylesheet, the toast's and the preview's, and the icon.
    expect(assets).toHaveLength(7);
    for (const a of assets) expect(a).toMatch(/^(index|ToastWindow|Preview|128x128@2x)-[0-9a-f]{8}\.(js|css|png)$/);
    const icon = assets.find((a) => a.startsWith("128x128@2x-"));
    expect(icon).toBeDefined();
    const png = readFileSync(join(out, "assets", icon!));
    expect(png.subarray(1, 4).toString()).toBe("PNG");
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([256, 256]);
    expect(readdirSync(out).sort()).toEqual(["assets", "index.html", "voxkite.svg", "wave.svg"]);
  });
});
