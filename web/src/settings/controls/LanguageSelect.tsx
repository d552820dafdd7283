import { useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { cx, rectOf, useFollow, useOutsidePress } from "./floating";
import { select_list_position } from "./placement";

export type SelectOption = { value: string; label: string; note?: string };

type Props = {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  label: string;
  disabled?: boolean;
};

/** The options whose label or note holds the query, in their order; all for an empty query. */
export function filter_options(options: readonly SelectOption[], search: string): SelectOption[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [...options];
  return options.filter((o) => o.label.toLowerCase().includes(q) || (o.note ?? "").toLowerCase().includes(q));
}

/** A select with a search field, for long lists such as the input languages. */
export default function LanguageSelect({ value, options, onChange, label, disabled = false }: Props) {
  const trigger = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [pos, setPos] = useState<ReturnType<typeof select_list_position> | null>(null);
  const listId = useId();

  const shown = useMemo(() => filter_options(options, query), [options, query]);
  const current = options.find((o) => o.value === value);

  const openList = () => {
    if (disabled) return;
    setQuery("");
    setActive(Math.max(0, options.findIndex((o) => o.value === value)));
    setOpen(true);
  };
  const closeList = (refocus: boolean) => {
    setOpen(false);
    setPos(null);
    if (refocus) trigger.current?.focus();
  };
  const choose = (o: SelectOption) => {
    onChange(o.value);
    closeList(true);
  };

  useFollow(open, trigger, () => {
    if (trigger.current) setPos(select_list_position(rectOf(trigger.current), window.innerHeight));
  });
  useOutsidePress(open, [trigger, popup], () => closeList(false));
  // Focused once placed: a hidden element cannot take the focus.
  const placed = pos !== null;
  useLayoutEffect(() => {
    if (open && placed) search.current?.focus({ preventScroll: true });
  }, [open, placed]);
  useLayoutEffect(() => {
    if (!open || !pos) return;
    list.current?.querySelector<HTMLElement>(".language-select-option.is-active")?.scrollIntoView({ block: "nearest" });
  }, [open, pos, active]);

  const onPopupKey = (e: KeyboardEvent) => {
    const n = shown.length;
    if (e.key === "Escape") closeList(true);
    else if (e.key === "Enter") {
      if (n > 0) choose(shown[Math.min(active, n - 1)]);
      else closeList(true);
    } else if (e.key === "ArrowDown") n > 0 && setActive((a) => (a + 1) % n);
    else if (e.key === "ArrowUp") n > 0 && setActive((a) => (a - 1 + n) % n);
    else if (e.key === "Home") setActive(0);
    else if (e.key === "End") setActive(Math.max(0, n - 1));
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <>
      <button
        ref={trigger}
        type="button"
        className={cx("language-select-trigger", open && "is-open")}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={disabled}
        onClick={() => (open ? closeList(false) : openList())}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openList();
          }
        }}
      >
        <span className="language-select-value">{current ? current.label : value}</span>
        <span className="language-select-caret" aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={popup}
            className="language-select-popup"
            onKeyDown={onPopupKey}
            style={
              pos
                ? { top: pos.top, left: pos.left, width: pos.width, maxHeight: pos.maxHeight }
                : { top: 0, left: 0, visibility: "hidden" }
            }
          >
            <input
              ref={search}
              className="language-select-search"
              type="text"
              placeholder="Search languages"
              spellCheck={false}
              autoComplete="off"
              aria-label={`Search ${label.toLowerCase()}`}
              value={query}
              onChange={(e) => {
                setQuery(e.target.value);
                setActive(0);
              }}
            />
            <div ref={list} id={listId} className="language-select-list" role="listbox" aria-label={label}>
              {shown.length === 0 && <div className="language-select-empty">No matching language</div>}
              {shown.map((o, i) => (
                <div
                  key={o.value}
                  role="option"
                  aria-selected={o.value === value}
                  className={cx("language-select-option", i === active && "is-active", o.value === value && "is-selected")}
                  onPointerMove={() => setActive(i)}
                  onClick={() => choose(o)}
                >
                  <span className="language-select-option-label">{o.label}</span>
                  {o.note && <span className="language-select-option-note">{o.note}</span>}
                </div>
              ))}
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}
