import { useLayoutEffect, useRef, type RefObject } from "react";
import type { Rect } from "./placement";

/** The settings window's scrolling column that holds `el` (the pop-ups follow or close on its scroll). */
export function contentColumn(el: Element | null): Element | null {
  return el?.closest(".app-content") ?? document.querySelector(".app-content");
}

export const rectOf = (el: Element): Rect => {
  const r = el.getBoundingClientRect();
  return { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
};

/**
 * Keeps an open pop-up placed: `place` runs when it opens (and once more on the next
 * frame when `again` is set), whenever the window is resized and whenever the
 * content column scrolls. The listeners exist only while it is open.
 */
export function useFollow(open: boolean, anchor: RefObject<Element | null>, place: () => void, again = false) {
  const latest = useRef(place);
  latest.current = place;
  useLayoutEffect(() => {
    if (!open) return;
    const run = () => latest.current();
    run();
    const frame = again ? requestAnimationFrame(run) : 0;
    const column = contentColumn(anchor.current);
    window.addEventListener("resize", run);
    column?.addEventListener("scroll", run, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", run);
      column?.removeEventListener("scroll", run);
    };
  }, [open, anchor, again]);
}

/** Calls `onOutside` for a pointer press outside every given element, while `active`. */
export function useOutsidePress(active: boolean, inside: RefObject<Element | null>[], onOutside: () => void) {
  const latest = useRef(onOutside);
  latest.current = onOutside;
  const refs = useRef(inside);
  refs.current = inside;
  useLayoutEffect(() => {
    if (!active) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node | null;
      if (refs.current.some((r) => r.current && t && r.current.contains(t))) return;
      latest.current();
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [active]);
}

export const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(" ");
