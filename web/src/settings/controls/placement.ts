// Where the pop-ups of the settings window go, and how long a banner stays: pure
// functions of rectangles and texts, so that the edge-of-window cases can be
// checked without drawing anything.

export interface Rect {
  top: number;
  left: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

/** How long a success banner stays, in ms: longer messages take longer to read. */
export function notice_duration_ms(message: string): number {
  return Math.min(12000, Math.max(3200, 55 * message.trim().length));
}

const TOOLTIP_GAP = 6;
const TOOLTIP_EDGE = 8;

/** A hover tooltip goes below its anchor, above when it would leave the window and fits there. */
export function tooltip_position(anchor: Rect, w: number, h: number, W: number, H: number) {
  let top = anchor.bottom + TOOLTIP_GAP;
  const above = anchor.top - TOOLTIP_GAP - h;
  if (top + h + TOOLTIP_EDGE > H && above >= TOOLTIP_EDGE) top = above;
  const centred = anchor.left + anchor.width / 2 - w / 2;
  const left = Math.min(Math.max(TOOLTIP_EDGE, centred), Math.max(TOOLTIP_EDGE, W - w - TOOLTIP_EDGE));
  return { top, left };
}

const SELECT_GAP = 6;
const SELECT_EDGE = 10;
const SELECT_MAX = 288;

/** A select list opens downward unless there is clearly more room above. */
export function select_list_position(trigger: Rect, H: number) {
  const below = H - trigger.bottom - SELECT_GAP - SELECT_EDGE;
  const above = trigger.top - SELECT_GAP - SELECT_EDGE;
  const down = below >= Math.min(SELECT_MAX, above) || below >= 200;
  const maxHeight = Math.max(120, Math.min(SELECT_MAX, down ? below : above));
  const top = down ? trigger.bottom + SELECT_GAP : trigger.top - SELECT_GAP - maxHeight;
  return { top, left: trigger.left, width: trigger.width, maxHeight, down };
}

export const MODE_MENU_WIDTH = 268;
const MENU_GAP = 6;
const MENU_EDGE = 10;

/** The add-mode menu lines its right edge up with the anchor's, inside the window. */
export function mode_menu_position(anchor: Rect, menuHeight: number | null, W: number, H: number) {
  const h = menuHeight && menuHeight > 0 ? menuHeight : 240;
  const below = H - anchor.bottom - MENU_GAP - MENU_EDGE;
  const above = anchor.top - MENU_GAP - MENU_EDGE;
  const top =
    below >= Math.min(h, above) || below >= 160 ? anchor.bottom + MENU_GAP : Math.max(MENU_EDGE, anchor.top - MENU_GAP - h);
  const left = Math.min(Math.max(MENU_EDGE, anchor.right - MODE_MENU_WIDTH), Math.max(MENU_EDGE, W - MODE_MENU_WIDTH - MENU_EDGE));
  return { top, left, width: MODE_MENU_WIDTH };
}

export type HintSide = "right" | "bottom" | "left" | "top";
const HINT_EDGE = 10;
const HINT_GAP = 10;

/** The side of its button a hint opens on: the first that fits whole, else the roomiest. */
export function choose_hint_placement(anchor: Rect, w: number, h: number, W: number, H: number): HintSide {
  const room = {
    right: W - anchor.right - HINT_EDGE,
    left: anchor.left - HINT_EDGE,
    bottom: H - anchor.bottom - HINT_EDGE,
    top: anchor.top - HINT_EDGE,
  };
  const across = { right: h <= H - 20, left: h <= H - 20, bottom: w <= W - 20, top: w <= W - 20 };
  const fits: Record<HintSide, boolean> = {
    right: w + HINT_GAP <= room.right && across.right,
    bottom: across.bottom && h + HINT_GAP <= room.bottom,
    left: w + HINT_GAP <= room.left && across.left,
    top: across.top && h + HINT_GAP <= room.top,
  };
  const order: HintSide[] = ["right", "bottom", "left", "top"];
  const whole = order.find((s) => fits[s]);
  if (whole) return whole;
  const need = { right: w + HINT_GAP, left: w + HINT_GAP, bottom: h + HINT_GAP, top: h + HINT_GAP };
  let best: HintSide = "right";
  let bestScore = -Infinity;
  for (const s of order) {
    const score = Math.min(room[s], need[s]) + (across[s] ? 1000 : 0);
    if (score > bestScore) {
      best = s;
      bestScore = score;
    }
  }
  return best;
}

/** The pop-over's corner for the chosen side, kept inside the window, and where its beak points. */
export function hint_position(side: HintSide, button: Rect, w: number, h: number, W: number, H: number) {
  const cx = button.left + button.width / 2;
  const cy = button.top + button.height / 2;
  let x: number;
  let y: number;
  if (side === "right") [x, y] = [button.right + HINT_GAP, cy - h / 2];
  else if (side === "left") [x, y] = [button.left - HINT_GAP - w, cy - h / 2];
  else if (side === "bottom") [x, y] = [cx - w / 2, button.bottom + HINT_GAP];
  else [x, y] = [cx - w / 2, button.top - HINT_GAP - h];
  x = Math.min(Math.max(HINT_EDGE, x), W - w - HINT_EDGE);
  y = Math.min(Math.max(HINT_EDGE, y), H - h - HINT_EDGE);
  return { x, y, beakX: cx - x, beakY: cy - y };
}
