import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { keepMouse } from "../../ipc";
import { contentColumn, cx, rectOf } from "./floating";
import { tooltip_position } from "./placement";

export const TOOLTIP_DELAY_MS = 80;

type Props = {
  /** The text, or an operation asked at hover time (a caller may decide then that there is nothing to say). */
  text: string | (() => string | null | undefined);
  className?: string;
  children: ReactNode;
};

/** A short text that shows after the pointer (or the focus) rests on its content. */
export default function HoverTooltip({ text, className, children }: Props) {
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const [shown, setShown] = useState<string | null>(null);
  const [pos, setPos] = useState<{ top: number; left: number } | null>(null);

  const close = () => {
    window.clearTimeout(timer.current);
    setShown(null);
    setPos(null);
  };
  const open = () => {
    const t = (typeof text === "function" ? text() : text)?.trim() ?? "";
    if (t === "") {
      close();
      return;
    }
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setShown(t), TOOLTIP_DELAY_MS);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const place = () => {
    if (!anchor.current || !tip.current) return;
    const r = tip.current.getBoundingClientRect();
    setPos(tooltip_position(rectOf(anchor.current), r.width, r.height, window.innerWidth, window.innerHeight));
  };
  useLayoutEffect(() => {
    if (shown === null) return;
    place();
    const frame = requestAnimationFrame(place);
    // A tooltip belongs to where the pointer was: scrolling takes it away.
    const column = contentColumn(anchor.current);
    window.addEventListener("resize", place);
    column?.addEventListener("scroll", close, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      column?.removeEventListener("scroll", close);
    };
  }, [shown]);

  return (
    <span
      ref={anchor}
      className={cx("hover-tooltip-anchor", className)}
      onPointerEnter={open}
      onPointerLeave={close}
      onFocus={open}
      onBlur={close}
      onPointerDown={close}
      {...keepMouse}
    >
      {children}
      {shown !== null &&
        createPortal(
          <div
            ref={tip}
            className={cx("hover-tooltip", pos && "is-placed")}
            role="tooltip"
            style={pos ? { top: pos.top, left: pos.left } : { top: 0, left: 0, visibility: "hidden" }}
          >
            {shown}
          </div>,
          document.body,
        )}
    </span>
  );
}
