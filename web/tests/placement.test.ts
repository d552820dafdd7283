import { describe, expect, it } from "vitest";
import {
  choose_hint_placement,
  hint_position,
  mode_menu_position,
  notice_duration_ms,
  select_list_position,
  tooltip_position,
  type Rect,
} from "../src/settings/controls/placement";

const rect = (left: number, top: number, width: number, height: number): Rect => ({
  left,
  top,
  width,
  height,
  right: left + width,
  bottom: top + height,
});

describe("notice_duration_ms", () => {
  it.each([
    ["Settings saved successfully", 3200],
    ["x".repeat(100), 5500],
    ["x".repeat(250), 12000],
    [`  ${"x".repeat(100)}  `, 5500],
    ["Finish Google sign-in in your browser, then return here.", 3200],
  ])("%s", (message, ms) => expect(notice_duration_ms(message)).toBe(ms));
});

describe("tooltip_position", () => {
  it("goes below, centred, kept 8 px inside the window", () => {
    expect(tooltip_position(rect(100, 100, 40, 20), 60, 24, 800, 600)).toEqual({ top: 126, left: 90 });
    expect(tooltip_position(rect(0, 100, 10, 20), 60, 24, 800, 600).left).toBe(8);
    expect(tooltip_position(rect(790, 100, 10, 20), 60, 24, 800, 600).left).toBe(732);
  });
  it("goes above near the bottom edge when there is room, else stays below", () => {
    expect(tooltip_position(rect(100, 570, 40, 20), 60, 24, 800, 600).top).toBe(540);
    expect(tooltip_position(rect(100, 20, 40, 570), 60, 24, 800, 600).top).toBe(596);
  });
});

describe("select_list_position", () => {
  it.each([
    // trigger top, window height → down?, height limit
    ["plenty below", 100, 800, true, 288],
    ["200 px below is enough even with more above", 552, 800, true, 200],
    ["less than 200 below and more above", 600, 800, false, 288],
    ["little room either way keeps 120 px", 60, 200, true, 120],
  ])("%s", (_, top, H, down, maxHeight) => {
    const p = select_list_position(rect(10, top, 200, 32), H);
    expect([p.down, p.maxHeight]).toEqual([down, maxHeight]);
    expect(p.top).toBe(down ? top + 32 + 6 : top - 6 - maxHeight);
    expect([p.left, p.width]).toEqual([10, 200]);
  });
});

describe("mode_menu_position", () => {
  it("lines its right edge up with the anchor, 10 px inside the window", () => {
    expect(mode_menu_position(rect(300, 50, 40, 20), 200, 800, 600)).toEqual({ top: 76, left: 72, width: 268 });
    expect(mode_menu_position(rect(10, 50, 40, 20), 200, 800, 600).left).toBe(10);
    expect(mode_menu_position(rect(760, 50, 40, 20), 200, 800, 600).left).toBe(522);
  });
  it("opens upward only below 160 px of room, assuming 240 px when unmeasured", () => {
    expect(mode_menu_position(rect(300, 404, 40, 20), null, 800, 600).top).toBe(404 + 20 + 6);
    expect(mode_menu_position(rect(300, 460, 40, 20), null, 800, 600).top).toBe(460 - 6 - 240);
    expect(mode_menu_position(rect(300, 100, 40, 400), 300, 800, 600).top).toBe(506);
  });
});

describe("choose_hint_placement", () => {
  const W = 800;
  const H = 600;
  it.each([
    ["room at the right", rect(100, 100, 14, 14), 200, 80, "right"],
    ["near the right edge: below", rect(700, 100, 14, 14), 200, 80, "bottom"],
    ["near the right and bottom edges: left", rect(700, 560, 14, 14), 200, 80, "left"],
    ["a wide pop-over near the bottom edge: top", rect(390, 560, 14, 14), 700, 80, "top"],
    ["fits nowhere: the roomiest side that fits across", rect(700, 290, 14, 14), 790, 300, "left"],
    ["fits nowhere and across nowhere: the roomiest side", rect(390, 100, 14, 14), 790, 590, "bottom"],
  ] as const)("%s", (_, anchor, w, h, side) => expect(choose_hint_placement(anchor, w, h, W, H)).toBe(side));

  it("keeps the pop-over inside and points the beak at the button's centre", () => {
    const b = rect(780, 100, 14, 14);
    const p = hint_position("bottom", b, 200, 80, W, H);
    expect(p.x).toBe(590);
    expect(p.beakX).toBe(787 - 590);
    expect(p.y).toBe(124);
  });
});
