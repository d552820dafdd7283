import { createContext, useContext, useState, type ReactNode } from "react";
import HintButton from "./HintButton";
import { cx } from "./floating";

// An open hint's pop-over must rise above the next row and the next section's card:
// the rows tell their section how many of their hints are open.
const HintCount = createContext<(delta: number) => void>(() => {});

/** A titled group of rows on a card. */
export function SettingsSection({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  const [openHints, setOpenHints] = useState(0);
  return (
    <section className={cx("settings-section", openHints > 0 && "has-open-hint")}>
      <h2 className="settings-section-title">{title}</h2>
      {description && <p className="settings-section-desc">{description}</p>}
      <HintCount.Provider value={(d) => setOpenHints((n) => Math.max(0, n + d))}>
        <div className="settings-section-body">{children}</div>
      </HintCount.Provider>
    </section>
  );
}

type RowProps = {
  label?: string;
  description?: ReactNode;
  hint?: string;
  layout?: "inline" | "stacked";
  className?: string;
  children: ReactNode;
};

/** One setting: its label block (title, hint, description) and its control. */
export function SettingsRow({ label, description, hint, layout = "inline", className, children }: RowProps) {
  const [hintOpen, setHintOpen] = useState(false);
  const count = useContext(HintCount);
  const onHint = (open: boolean) => {
    if (open === hintOpen) return;
    count(open ? 1 : -1);
    setHintOpen(open);
  };
  const hasLabel = label !== undefined || description !== undefined || hint !== undefined;
  return (
    <div className={cx("settings-row", layout === "stacked" && "settings-row--stacked", hintOpen && "has-open-hint", className)}>
      {hasLabel && (
        <div className="settings-row-label">
          <div className="settings-row-title">
            {label}
            {hint && <HintButton text={hint} onOpenChange={onHint} />}
          </div>
          {description && <div className="settings-row-description">{description}</div>}
        </div>
      )}
      <div className="settings-row-control">{children}</div>
    </div>
  );
}
