import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import BrandLogo from "../src/brand/BrandLogo";

const attrs = (svg: string) => Object.fromEntries([...svg.matchAll(/ ([A-Za-z-]+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));

describe("BrandLogo", () => {
  it.each([
    [undefined, 40],
    [40, 40],
    [48, 48],
  ])("height %s draws %s high and keeps the 687 x 314 proportions", (height, drawn) => {
    const svg = renderToStaticMarkup(<BrandLogo height={height} />);
    const root = attrs(svg.slice(0, svg.indexOf(">")));
    expect(root).toMatchObject({ viewBox: "0 0 687 314", role: "img", "aria-label": "VoxKite", height: String(drawn) });
    expect(Number(root.width)).toBeCloseTo((drawn * 687) / 314, 6);
  });

  it("holds a red speech mark with five white bars, tallest in the middle, and the name", () => {
    const svg = renderToStaticMarkup(<BrandLogo />);
    expect(svg).toContain('fill="#FF3B30"');
    const bars = [...svg.matchAll(/<rect [^>]*height="(\d+)"/g)].map((m) => Number(m[1]));
    expect(bars).toEqual([26, 44, 70, 44, 26]);
    expect(svg).toMatch(/<text [^>]*fill="#fff"[^>]*>VoxKite<\/text>/);
  });
});
