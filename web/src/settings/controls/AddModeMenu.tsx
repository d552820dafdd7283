import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import type { ModeCatalogEntry } from "../../commands";
import { cx, rectOf, useFollow, useOutsidePress } from "./floating";
import { mode_menu_position } from "./placement";

type Props = {
  anchorRef: RefObject<HTMLElement | null>;
  catalog: readonly ModeCatalogEntry[];
  loading: boolean;
  error: string | null;
  onSelect: (entry: ModeCatalogEntry | null) => void;
  onClose: () => void;
};

/** The "+ New" menu: a blank custom mode, or one of the maker's stock modes. */
export default function AddModeMenu({ anchorRef, catalog, loading, error, onSelect, onClose }: Props) {
  const menu = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<ReturnType<typeof mode_menu_position> | null>(null);
  const [active, setActive] = useState(0);
  // Custom first, then the catalog; only what is listed can be reached by keys.
  const entries: (ModeCatalogEntry | null)[] = [null, ...(loading || error ? [] : catalog)];
  const last = entries.length - 1;
  const clamped = Math.min(Math.max(0, active), last);

  const place = () => {
    if (!anchorRef.current) return;
    const h = menu.current?.getBoundingClientRect().height ?? 0;
    setPos(mode_menu_position(rectOf(anchorRef.current), h || null, window.innerWidth, window.innerHeight));
  };
  useFollow(true, anchorRef, place);
  useLayoutEffect(() => {
    place();
  }, [anchorRef, catalog, loading, error]);
  // Focused once placed (a hidden element cannot take the focus), and again after each new placement.
  useLayoutEffect(() => {
    if (pos) menu.current?.focus({ preventScroll: true });
  }, [pos?.top, pos?.left, catalog, loading, error]);
  useOutsidePress(true, [anchorRef, menu], onClose);

  const latest = useRef({ entries, clamped, last, onSelect, onClose });
  latest.current = { entries, clamped, last, onSelect, onClose };
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { entries, clamped, last, onSelect, onClose } = latest.current;
      const n = last + 1;
      let stop = true;
      if (e.key === "Escape") {
        onClose();
        anchorRef.current?.focus();
      } else if (e.key === "ArrowDown") setActive((clamped + 1) % n);
      else if (e.key === "ArrowUp") setActive((clamped - 1 + n) % n);
      else if (e.key === "Home") {
        setActive(0);
        stop = false;
      } else if (e.key === "End") {
        setActive(last);
        stop = false;
      } else if (e.key === "Enter" || e.key === " ") onSelect(entries[clamped]);
      else return;
      e.preventDefault();
      if (stop) e.stopImmediatePropagation();
    };
    // Taken before any other handler of the page while the menu is open.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [anchorRef]);

  return createPortal(
    <div
      ref={menu}
      className="mode-menu"
      role="menu"
      aria-label="Add mode"
      tabIndex={-1}
      style={pos ? { top: pos.top, left: pos.left, width: pos.width } : { top: 0, left: 0, visibility: "hidden" }}
    >
      {entries.map((entry, i) => (
        <div key={entry?.slug ?? ""} style={{ display: "contents" }}>
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            className={cx("mode-menu-item", i === clamped && "is-active")}
            onPointerMove={() => setActive(i)}
            onClick={() => onSelect(entry)}
          >
            <span className="mode-menu-item-name">{entry ? entry.name : "Custom mode"}</span>
            <span className="mode-menu-item-desc">{entry ? entry.description : "Your own AI instructions"}</span>
          </button>
          {i === 0 && <div className="mode-menu-sep" role="separator" />}
        </div>
      ))}
      {loading && <div className="mode-menu-status">Loading templates…</div>}
      {!loading && error && <div className="mode-menu-status mode-menu-status-error">Could not load templates</div>}
    </div>,
    document.body,
  );
}
