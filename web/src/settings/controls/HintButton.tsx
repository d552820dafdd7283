import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { cx, rectOf, useFollow, useOutsidePress } from "./floating";
import { choose_hint_placement, hint_position, type HintSide } from "./placement";

type Placed = { x: number; y: number; beakX: number; beakY: number; side: HintSide; maxWidth: number };

/** The "i" beside a row's title; a click opens its explanation beside it. */
export default function HintButton({ text, onOpenChange }: { text: string; onOpenChange?: (open: boolean) => void }) {
  const button = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [placed, setPlaced] = useState<Placed | null>(null);
  const id = useId();

  useEffect(() => onOpenChange?.(open), [open]);

  const place = () => {
    if (!button.current || !pop.current) return;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const maxWidth = Math.min(280, W - 20);
    pop.current.style.maxWidth = `${maxWidth}px`;
    const { width: w, height: h } = pop.current.getBoundingClientRect();
    const b = rectOf(button.current);
    const side = choose_hint_placement(b, w, h, W, H);
    setPlaced({ ...hint_position(side, b, w, h, W, H), side, maxWidth });
  };
  useFollow(open, button, place, true);
  useOutsidePress(open, [button, pop], () => setOpen(false));
  useLayoutEffect(() => {
    if (!open) {
      setPlaced(null);
      return;
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  return (
    <>
      <button
        ref={button}
        type="button"
        className={cx("settings-hint", open && "is-open")}
        aria-label={text}
        aria-expanded={open}
        aria-describedby={open ? id : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        i
      </button>
      {open &&
        createPortal(
          <div
            ref={pop}
            id={id}
            role="tooltip"
            className={cx("settings-hint-tooltip", placed && "is-placed", placed && `settings-hint-tooltip--${placed.side}`)}
            style={
              placed
                ? ({
                    left: placed.x,
                    top: placed.y,
                    maxWidth: placed.maxWidth,
                    "--beak-x": `${placed.beakX}px`,
                    "--beak-y": `${placed.beakY}px`,
                  } as React.CSSProperties)
                : { left: 0, top: 0, visibility: "hidden" }
            }
          >
            {text}
          </div>,
          document.body,
        )}
    </>
  );
}
