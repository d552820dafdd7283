import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The HTML shell's head, in the order the first paint depends on.
const html = readFileSync(join(__dirname, "..", "index.html"), "utf8");

describe("index.html", () => {
  it("declares its parts in order", () => {
    const marks = [
      'name="viewport" content="width=device-width, initial-scale=1.0"',
      "<title>VoxKite</title>",
      'rel="icon"',
      'rel="preconnect" href="%FONT_CSS_ORIGIN%"',
      'rel="preconnect" href="%FONT_FILES_ORIGIN%" crossorigin',
      "family=Poppins:wght@500;600;700;800;900&display=swap",
      "html, body, #root { margin: 0; height: 100%; background: #1c1a1a; color: #f3f3f3; }",
      '<script type="module"',
      '<div id="root"></div>',
    ];
    let at = -1;
    for (const m of marks) {
      const i = html.indexOf(m);
      expect(i, m).toBeGreaterThan(at);
      at = i;
    }
  });
});
